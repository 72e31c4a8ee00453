#pragma once
// An output queue on an ALSA PCM. Buffers are written into the device as it
// has room, and a buffer counts as played only once the device has played its
// last frame (frames written minus the device's delay), so whoever counts
// pending buffers counts against the hardware, not against a buffer of ours.

#include <alsa/asoundlib.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio_output.hpp"

namespace corvane::platform::linux_audio {

// Negative errno values are ALSA's answers; these are our own.
constexpr AudioStatus kUnsupportedFormat = 0x666d743f;  // 'fmt?'
constexpr AudioStatus kNotBound = 0x21646576;           // '!dev'
constexpr AudioStatus kBadBuffer = 0x21627566;          // '!buf'
constexpr AudioStatus kUnsupported = 0x756e6f70;        // 'unop'

class AlsaOutputQueue final : public AudioOutputQueue {
 public:
  // Answers nothing (and `status` why) for a format ALSA is not given here.
  static std::unique_ptr<AlsaOutputQueue> make(const AudioStreamFormat& format, PlaybackFinished finished,
                                               void* userData, AudioStatus& status);
  ~AlsaOutputQueue() override;

  // Opens the PCM of that name (e.g. "hw:1,0") for this process alone and
  // sets the queue's format on it; when the card cannot take the format as it
  // is, the same card is opened through ALSA's converting "plug" layer.
  AudioStatus setCurrentDevice(const std::string& deviceUid) override;
  AudioStatus start() override;
  // Only the immediate stop is offered: what is queued is dropped.
  AudioStatus stop(bool immediate) override;
  AudioStatus allocateBuffer(std::uint32_t capacity, AudioQueueBuffer*& buffer) override;
  AudioStatus enqueueBuffer(AudioQueueBuffer* buffer) override;
  AudioStatus freeBuffer(AudioQueueBuffer* buffer) override;

 private:
  struct Storage {
    AudioQueueBuffer header;
    std::vector<std::uint8_t> bytes;
  };
  struct Queued {
    AudioQueueBuffer* buffer;
    std::uint64_t endFrame;  // the position after its last frame
  };

  AlsaOutputQueue(snd_pcm_format_t format, unsigned channels, unsigned rate, PlaybackFinished finished,
                  void* userData);
  int openPcm(const std::string& name, bool convert);
  void playbackLoop();
  // Both under mutex_: write what the device has room for; how far it played.
  void feedDevice();
  std::uint64_t playedFrames();

  const snd_pcm_format_t format_;
  const unsigned channels_;
  const unsigned rate_;
  const std::size_t frameBytes_;
  const PlaybackFinished finished_;
  void* const userData_;

  std::mutex mutex_;
  std::condition_variable wake_;
  snd_pcm_t* pcm_ = nullptr;
  snd_pcm_uframes_t bufferFrames_ = 0;  // the device's own buffer
  bool running_ = false;
  bool quitting_ = false;
  std::map<AudioQueueBuffer*, std::unique_ptr<Storage>> buffers_;
  std::deque<Queued> queued_;      // oldest first, up to the one being written and after
  std::size_t writing_ = 0;        // index in queued_ of the buffer being written
  std::size_t writtenBytes_ = 0;   // of that buffer
  std::uint64_t enqueuedFrames_ = 0;
  std::uint64_t writtenFrames_ = 0;
  std::uint64_t played_ = 0;
  std::thread thread_;
};

}  // namespace corvane::platform::linux_audio
