#pragma once
// The exclusive-audio job: hold the default output device, say whether that
// worked, then play the PCM lines the host sends until it says stop, its input
// ends or goes wrong, or its heartbeats stop.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "agent/audio/exclusive_audio.hpp"
#include "agent/audio/exclusive_watchdog.hpp"
#include "platform/audio_output.hpp"

namespace corvane {

// The longest input line, without its line end: one chunk of PCM in Base64
// and the JSON around it.
inline constexpr std::size_t kMaxExclusiveAudioLineBytes = 24000;

// Applies one input line. True when the mode goes on to the next line; false
// when the line ends the mode ("stop", a line that is not a well-formed
// command, a chunk the player refuses). Only "heartbeat" re-arms `watchdog`.
bool handleExclusiveAudioLine(std::string_view line, ExclusiveAudio& player, Watchdog& watchdog);

struct ExclusiveAudioOptions {
  int input = 0;  // standard input
  // Readable once the mode is asked to end (a termination signal): ends it
  // like the end of input. -1: none.
  int stop = -1;
  // Silence from the host for this long ends the process.
  std::chrono::nanoseconds watchdogDelay = std::chrono::seconds(4);
  // How the expired watchdog ends the process, called on the watchdog's
  // thread. Empty: at once, with no clean-up, from whatever state the other
  // threads are in.
  std::function<void(int status)> exitProcess;
};

// Runs the whole mode on the calling thread and answers its exit status (0);
// the watchdog ends the process itself, with status 1. Writes exactly one
// line, {"ready":b}; when the device cannot be taken, input is never read.
int runExclusiveAudio(platform::AudioOutput& output, const ExclusiveAudioOptions& options = {});

}  // namespace corvane
