#pragma once
// Computer audio on Linux: what the default output device plays, read from
// its PulseAudio monitor source on a thread of its own, in blocks of about
// 10 ms of interleaved 32-bit float at the stream's rate and channel count.
//
// When no PulseAudio server can be reached (or it refuses the format) the
// recorder simply delivers nothing: a stream's picture never depends on its
// sound, so that is no failure of the stream.
//
// Leaving out the agent's own sound needs nothing here: in agent mode the
// agent plays nothing, so the monitor carries only the desktop's audio.

#include "platform/screen_capture.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace corvane::platform::x11 {

class AudioRecorder {
 public:
  // Gets each block, in order, on the recorder's thread.
  using Sink = std::function<void(std::shared_ptr<SampleBuffer>)>;

  AudioRecorder(std::int64_t sampleRate, std::int64_t channelCount, Sink sink);
  // Tells the thread to end without waiting for it: whoever lets a recorder
  // go must not wait on the sound server. The thread sees the word within
  // its poll (20 ms), also when the server has stopped answering, and ends.
  // A block already read may still reach the sink, so a sink checks for
  // itself whether it still wants samples.
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  std::int64_t sampleRate() const { return sampleRate_; }
  std::int64_t channelCount() const { return channelCount_; }

 private:
  std::int64_t sampleRate_;
  std::int64_t channelCount_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

}  // namespace corvane::platform::x11
