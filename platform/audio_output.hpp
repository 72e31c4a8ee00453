#pragma once
// The default output device, its exclusive ("hog") use by one process, and
// output audio queues that play PCM buffers on a device.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio_types.hpp"

namespace corvane::platform {

// 0 is success; every other value is the backend's own failure code.
using AudioStatus = std::int32_t;
constexpr AudioStatus kAudioOk = 0;

using AudioDeviceId = std::uint32_t;
constexpr AudioDeviceId kNoAudioDevice = 0;

// Process id of a hog-mode owner; -1 when no process holds the device.
using ProcessId = std::int32_t;
constexpr ProcessId kNoHogOwner = -1;

// A buffer of one queue. The queue owns its storage from allocateBuffer until
// freeBuffer or the queue's destruction.
struct AudioQueueBuffer {
  std::uint8_t* audioData = nullptr;
  std::uint32_t audioDataBytesCapacity = 0;
  std::uint32_t audioDataByteSize = 0;  // what the owner filled in
};

class AudioOutputQueue;

// Called on the queue's own thread when the queue is done with an enqueued
// buffer; the buffer is the callee's to free. `userData` is what was given at
// creation, passed through untouched.
using PlaybackFinished = void (*)(void* userData, AudioOutputQueue& queue, AudioQueueBuffer* buffer);

// An output queue. Destroying it disposes of it at once: when the destructor
// returns, every buffer is freed, no callback is running and none will come.
class AudioOutputQueue {
 public:
  virtual ~AudioOutputQueue() = default;

  // Binds the queue to the device whose unique id is `deviceUid`.
  virtual AudioStatus setCurrentDevice(const std::string& deviceUid) = 0;
  // Starts playback at once.
  virtual AudioStatus start() = 0;
  // `immediate`: drop what is queued instead of playing it out.
  virtual AudioStatus stop(bool immediate) = 0;

  virtual AudioStatus allocateBuffer(std::uint32_t capacity, AudioQueueBuffer*& buffer) = 0;
  // Queues a filled buffer; on success the queue hands it back through the
  // playback-finished callback, on failure it stays the caller's.
  virtual AudioStatus enqueueBuffer(AudioQueueBuffer* buffer) = 0;
  virtual AudioStatus freeBuffer(AudioQueueBuffer* buffer) = 0;
};

// The audio hardware of the system. Calls come from one thread; only the
// queues' callbacks run elsewhere.
class AudioOutput {
 public:
  virtual ~AudioOutput() = default;

  // The current default output device (kNoAudioDevice when there is none).
  virtual AudioStatus defaultOutputDevice(AudioDeviceId& device) = 0;
  virtual AudioStatus isHogModeSettable(AudioDeviceId device, bool& settable) = 0;
  virtual AudioStatus hogModeOwner(AudioDeviceId device, ProcessId& owner) = 0;
  // Writing this process's id takes the device; writing kNoHogOwner gives it
  // back. A device that another process holds refuses both.
  virtual AudioStatus setHogModeOwner(AudioDeviceId device, ProcessId owner) = 0;
  // The device's unique id, by which a queue is bound to it; `uid` stays empty
  // when the device has none to give.
  virtual AudioStatus deviceUid(AudioDeviceId device, std::optional<std::string>& uid) = 0;

  // A new, stopped queue for `format`. `finished` gets `userData` with every
  // played buffer, on a thread of the queue's own. `queue` stays empty on
  // failure (and may stay empty even on success, which callers treat as one).
  virtual AudioStatus newOutputQueue(const AudioStreamFormat& format, PlaybackFinished finished,
                                     void* userData, std::unique_ptr<AudioOutputQueue>& queue) = 0;
};

// The audio hardware of the desktop this binary was built for.
std::unique_ptr<AudioOutput> makeSystemAudioOutput();

}  // namespace corvane::platform
