#include "agent/audio/exclusive_mode.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "agent/base64.hpp"
#include "agent/bounded_line_reader.hpp"
#include "agent/modes.hpp"
#include "agent/protocol.hpp"
#include "agent/termination_signals.hpp"

namespace corvane {

bool handleExclusiveAudioLine(std::string_view line, ExclusiveAudio& player, Watchdog& watchdog) {
  if (line.size() > kMaxExclusiveAudioLineBytes) return false;

  const Packet command = parseJsonText(line);
  if (!command.is_object()) return false;  // also a parse error (discarded)

  const auto type = command.find("type");
  if (type == command.end() || !type->is_string()) return false;
  const auto& name = type->get_ref<const std::string&>();
  if (name == "stop") return false;
  if (name == "heartbeat") {
    watchdog.arm();
    return true;
  }
  if (name != "pcm") return false;

  const auto data = command.find("data");
  if (data == command.end() || !data->is_string()) return false;
  const auto chunk = base64Decode(data->get_ref<const std::string&>());
  if (!chunk) return false;
  return player.write(*chunk);
}

int runExclusiveAudio(platform::AudioOutput& output, const ExclusiveAudioOptions& options) {
  auto player = std::make_unique<ExclusiveAudio>(output);
  const bool ready = player->open();
  emitPacket({{"ready", ready}});
  if (!ready) return 0;  // the player closes as it goes

  auto exitProcess = options.exitProcess;
  if (!exitProcess) {
    // The ready line may still be on its way to a slow reader: it is
    // finished (within a bound) before the process goes.
    exitProcess = [](int status) { finishOutputAndExit(status, kOneShotExitQueuedBudget); };
  }
  {
    TimerWatchdog watchdog(options.watchdogDelay, [exitProcess] { exitProcess(1); });
    watchdog.arm();

    BoundedLineReader reader(options.input, kMaxExclusiveAudioLineBytes, options.stop);
    std::string line;
    while (reader.next(line) == BoundedLineReader::Status::line) {
      if (!handleExclusiveAudioLine(line, *player, watchdog)) break;
    }
    watchdog.cancel();
  }
  player->close();
  return 0;
}

int runExclusiveAudioMode() {
  auto output = platform::makeSystemAudioOutput();
  ExclusiveAudioOptions options;
  options.stop = terminationFd();
  return runExclusiveAudio(*output, options);
}

}  // namespace corvane
