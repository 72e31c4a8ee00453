#include "tests/x11/pulse_server.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>
#include <vector>

namespace corvane::testing {

namespace {
std::vector<std::string> privateEnvironment(const std::string& dir, const std::string& address) {
  // The server and its clients keep their state, cookie and runtime files in
  // the test's directory rather than the user's.
  return {"PULSE_RUNTIME_PATH=" + dir, "PULSE_STATE_PATH=" + dir, "XDG_RUNTIME_DIR=" + dir,
          "XDG_CONFIG_HOME=" + dir, "HOME=" + dir, "PULSE_SERVER=" + address};
}
}  // namespace

PulseServer::PulseServer(const std::string& sinkArguments) {
  char pattern[] = "/tmp/corvane-pulse-XXXXXX";
  if (!mkdtemp(pattern)) {
    problem_ = "no temporary directory";
    return;
  }
  dir_ = pattern;
  address_ = "unix:" + dir_ + "/native";
  // -n: none of the system's modules, only the sink and the socket named here.
  // No pid file: a server another test (or user) runs would otherwise make
  // this one refuse to start. Anonymous access spares the cookie.
  SpawnOptions options;
  options.args = {"-n",
                  "--daemonize=no",
                  "--use-pid-file=no",
                  "--exit-idle-time=-1",
                  "--disable-shm=yes",
                  "--log-target=stderr",
                  "-L",
                  sinkArguments.empty() ? "module-null-sink" : "module-null-sink " + sinkArguments,
                  "-L",
                  "module-native-protocol-unix auth-anonymous=1 socket=" + dir_ + "/native"};
  options.env = privateEnvironment(dir_, address_);
  try {
    server_ = std::make_unique<ChildProcess>("/usr/bin/pulseaudio", options);
  } catch (const std::exception& e) {
    problem_ = std::string("pulseaudio could not be started: ") + e.what();
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::string probe = "PULSE_SERVER=" + address_ + " HOME=" + dir_ + " pactl info >/dev/null 2>&1";
  while (std::chrono::steady_clock::now() < deadline) {
    if (server_->waitForExit(std::chrono::milliseconds(100))) {
      problem_ = "pulseaudio ended: " + server_->stderrText();
      return;
    }
    if (std::filesystem::exists(dir_ + "/native") && std::system(probe.c_str()) == 0) {
      ready_ = true;
      setenv("PULSE_SERVER", address_.c_str(), 1);
      return;
    }
  }
  problem_ = "pulseaudio did not answer in time: " + server_->stderrText();
}

PulseServer::~PulseServer() {
  server_.reset();  // kills our server by its pid and reaps it
  if (ready_) unsetenv("PULSE_SERVER");
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::unique_ptr<ChildProcess> PulseServer::playTone(double hertz, double seconds, int rate, int channels) {
  const std::string file = dir_ + "/tone.raw";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> samples(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
      const auto value = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hertz * static_cast<double>(i) / rate));
      for (int c = 0; c < channels; ++c) samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = value;
    }
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
  }
  SpawnOptions options;
  options.args = {"--playback", "--raw", "--format=float32le", "--rate=" + std::to_string(rate),
                  "--channels=" + std::to_string(channels), file};
  options.env = privateEnvironment(dir_, address_);
  return std::make_unique<ChildProcess>("/usr/bin/pacat", options);
}

}  // namespace corvane::testing
