// Arbitrary host lines through the one-shot jobs that read them: an
// exclusive-audio line against an open player, a clipboard write request, and
// the strict Base64 decoder. None may crash, leak, or break its own rules
// (the player never has more than twelve buffers pending, a refused request
// never touches the clipboard).

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/audio/exclusive_mode.hpp"
#include "agent/base64.hpp"
#include "agent/clipboard.hpp"
#include "platform/sim/audio_output_sim.hpp"
#include "platform/sim/pasteboard_sim.hpp"

namespace {

using namespace corvane;

class QuietWatchdog final : public Watchdog {
 public:
  void arm() override {}
  void cancel() override {}
};

struct Player {
  Player() {
    if (!audio.open()) std::abort();
  }
  platform::sim::SimAudioOutput output;
  ExclusiveAudio audio{output};
};

void exclusiveAudioLine(std::string_view line) {
  static Player* player = new Player;  // one device for the whole run, like the process
  QuietWatchdog watchdog;
  handleExclusiveAudioLine(line, player->audio, watchdog);
  {
    std::lock_guard<std::mutex> hold(player->audio.lock);
    if (player->audio.pending < 0 || player->audio.pending > ExclusiveAudio::kMaxPending) std::abort();
  }
  player->output.completePlayback(ExclusiveAudio::kMaxPending);
}

void clipboardRequest(std::string_view line) {
  platform::sim::SimPasteboard pasteboard;
  const bool ok = writeClipboardFiles(pasteboard, line);
  if (!ok && !pasteboard.changes.empty()) std::abort();
  if (ok && pasteboard.items().empty()) std::abort();
}

void base64(std::string_view text) {
  if (auto decoded = base64Decode(text)) {
    if (base64Decode(base64Encode(*decoded)) != decoded) std::abort();
    if (decoded->size() != text.size() / 4 * 3 - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0)) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  exclusiveAudioLine(line);
  clipboardRequest(line);
  base64(line);
  return 0;
}
