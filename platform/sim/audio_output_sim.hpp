#pragma once
// A simulated sound system: one default output device that this process or a
// simulated other process can hold, and output queues whose every call can be
// made to fail and whose playback completions arrive on a thread of their own,
// either when a test asks for them or paced like a real device.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_output.hpp"

namespace corvane::platform::sim {

enum class AudioCall {
  DefaultOutputDevice,
  IsHogModeSettable,
  HogModeOwner,
  SetHogModeOwner,
  DeviceUid,
  NewOutputQueue,
  SetCurrentDevice,
  Start,
  Stop,
  AllocateBuffer,
  EnqueueBuffer,
  FreeBuffer,
};

// What the simulated calls answer when they refuse.
constexpr AudioStatus kSimAudioRefused = 0x21686F67;  // '!hog'
constexpr AudioStatus kSimAudioBadParameter = -50;

class SimAudioQueue;

// All state of the simulated sound system, shared by the output and its queue
// and guarded by one mutex. Only one queue lives at a time.
struct SimAudioState {
  mutable std::mutex mutex;
  std::condition_variable wakePlayback;  // the queue's playback thread waits here
  std::condition_variable changed;       // control calls wait here

  AudioDeviceId defaultDevice = 73;
  std::string uid = "sim-output-73";
  bool uidAvailable = true;
  bool hogSettable = true;
  ProcessId hogOwner = kNoHogOwner;
  std::optional<ProcessId> stealer;
  bool queueCreationGivesNothing = false;
  bool realTimePlayback = false;
  std::map<AudioCall, std::deque<std::pair<int, AudioStatus>>> failures;
  std::vector<std::string> log;

  SimAudioQueue* queue = nullptr;
  std::optional<AudioStreamFormat> format;
  std::string boundUid;
  bool running = false;
  std::deque<AudioQueueBuffer*> queued;  // enqueued, not yet played back, oldest first
  std::size_t liveBuffers = 0;      // allocated and not freed
  std::size_t completionsRequested = 0;
  std::size_t strayCompletions = 0;
  std::size_t completed = 0;
  std::uint64_t enqueuedBytes = 0;
  std::vector<std::uint8_t> lastEnqueued;

  // Consumes one scripted failure of `call`, if one is due.
  std::optional<AudioStatus> scriptedFailure(AudioCall call);
};

class SimAudioOutput final : public AudioOutput {
 public:
  SimAudioOutput();
  ~SimAudioOutput() override;

  AudioStatus defaultOutputDevice(AudioDeviceId& device) override;
  AudioStatus isHogModeSettable(AudioDeviceId device, bool& settable) override;
  AudioStatus hogModeOwner(AudioDeviceId device, ProcessId& owner) override;
  AudioStatus setHogModeOwner(AudioDeviceId device, ProcessId owner) override;
  AudioStatus deviceUid(AudioDeviceId device, std::optional<std::string>& uid) override;
  AudioStatus newOutputQueue(const AudioStreamFormat& format, PlaybackFinished finished, void* userData,
                             std::unique_ptr<AudioOutputQueue>& queue) override;

  // ---- control surface (any thread) ----
  // kNoAudioDevice: the system has no output device.
  void setDefaultDevice(AudioDeviceId device);
  void setHogModeSettable(bool settable);
  void setUidAvailable(bool available);
  // Queue creation answers success but hands out no queue.
  void setQueueCreationGivesNothing(bool nothing);
  // Another process takes the device (or lets it go).
  void holdByOtherProcess(ProcessId other);
  void releaseByOtherProcess();
  // Another process takes the device in the instant after this one took it.
  void stealRightAfterTaking(ProcessId other);
  // The next call of `call` after `skip` successful ones answers `status`.
  void failCall(AudioCall call, AudioStatus status, int skip = 0);
  // Plays buffers out at the pace of the format (48000 frames a second)
  // instead of waiting for completePlayback.
  void setRealTimePlayback(bool realTime);

  // Finishes up to `count` of the oldest queued buffers on the queue's own
  // thread and waits for their callbacks to return. Answers how many finished.
  std::size_t completePlayback(std::size_t count = 1);
  // Delivers one completion for a buffer that was never enqueued (a queue may
  // hand back buffers it drops) and waits for the callback to return.
  void deliverStrayCompletion();

  ProcessId hogOwner() const;
  std::size_t queuedBuffers() const;
  std::size_t liveBuffers() const;
  bool queueAlive() const;
  bool queueRunning() const;
  std::string boundDeviceUid() const;
  std::optional<AudioStreamFormat> lastFormat() const;
  std::uint64_t enqueuedBytes() const;
  std::vector<std::uint8_t> lastEnqueued() const;
  // Every device and queue call in order, e.g. "setHogModeOwner self",
  // "stop immediate", "dispose" (buffer calls are left out).
  std::vector<std::string> calls() const;

 private:
  std::shared_ptr<SimAudioState> state_;
};

}  // namespace corvane::platform::sim
