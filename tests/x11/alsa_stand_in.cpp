#include "tests/x11/alsa_stand_in.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace corvane::testing {

AlsaStandIn::AlsaStandIn(Pace pace, int defaultCard) {
  char pattern[] = "/tmp/corvane-alsa-XXXXXX";
  if (!mkdtemp(pattern)) return;
  dir_ = pattern;
  config_ = dir_ + "/asound.conf";
  std::ofstream out(config_);
  // This file replaces the whole of ALSA's configuration: nothing of the
  // machine's own cards or plugins is seen.
  out << "pcm.hw {\n"
         "  @args [ CARD DEV SUBDEV ]\n"
         "  @args.CARD { type string default 0 }\n"
         "  @args.DEV { type integer default 0 }\n"
         "  @args.SUBDEV { type integer default -1 }\n"
         "  type file\n"
         "  file { @func concat strings [ \"" << dir_ << "/card\" $CARD \".raw\" ] }\n"
         "  format raw\n"
         "  slave.pcm { " << (pace == Pace::realTime ? "type pulse" : "type null") << " }\n"
         "}\n"
         "defaults.pcm.card " << defaultCard << "\n"
         "defaults.pcm.device 0\n";
  out.close();
  setenv("ALSA_CONFIG_PATH", config_.c_str(), 1);
}

AlsaStandIn::~AlsaStandIn() {
  unsetenv("ALSA_CONFIG_PATH");
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

bool AlsaStandIn::opened(int card) const { return std::filesystem::exists(dir_ + "/card" + std::to_string(card) + ".raw"); }

std::vector<std::uint8_t> AlsaStandIn::played(int card) const {
  std::ifstream in(dir_ + "/card" + std::to_string(card) + ".raw", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace corvane::testing
