#include "agent/audio/exclusive_audio.hpp"

#include <cstring>

#include <unistd.h>

namespace corvane {

using namespace corvane::platform;

AudioStreamFormat ExclusiveAudio::playbackFormat() {
  AudioStreamFormat format;
  format.mSampleRate = 48000.0;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  format.mBytesPerPacket = 4;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 4;
  format.mChannelsPerFrame = 2;
  format.mBitsPerChannel = 16;
  format.mReserved = 0;
  return format;
}

ExclusiveAudio::ExclusiveAudio(AudioOutput& output) : output_(output) {}

ExclusiveAudio::~ExclusiveAudio() { close(); }

bool ExclusiveAudio::open() {
  const auto self = static_cast<ProcessId>(::getpid());

  if (output_.defaultOutputDevice(device) != kAudioOk || device == kNoAudioDevice) return false;

  bool settable = false;
  if (output_.isHogModeSettable(device, settable) != kAudioOk || !settable) return false;

  // Another process's hold is never broken: the device is left to it.
  ProcessId owner = kNoHogOwner;
  if (output_.hogModeOwner(device, owner) != kAudioOk || owner != kNoHogOwner) return false;

  if (output_.setHogModeOwner(device, self) != kAudioOk) return false;

  // From here on the device may be ours, so every failure closes, which gives
  // it back only if it really is ours.
  owner = kNoHogOwner;
  if (output_.hogModeOwner(device, owner) != kAudioOk || owner != self) {
    close();
    return false;
  }

  std::optional<std::string> uid;
  if (output_.deviceUid(device, uid) != kAudioOk || !uid) {
    close();
    return false;
  }

  if (output_.newOutputQueue(playbackFormat(), &ExclusiveAudio::playbackFinished, this, queue) != kAudioOk ||
      !queue) {
    close();
    return false;
  }

  if (queue->setCurrentDevice(*uid) != kAudioOk || queue->start() != kAudioOk) {
    close();
    return false;
  }
  return true;
}

bool ExclusiveAudio::write(std::span<const std::uint8_t> chunk) {
  if (!queue) return false;
  if (chunk.empty() || chunk.size() > kMaxChunkBytes || chunk.size() % kFrameBytes != 0) return false;

  {
    std::lock_guard<std::mutex> hold(lock);
    if (pending >= kMaxPending) return false;
    ++pending;
  }

  AudioQueueBuffer* buffer = nullptr;
  const auto size = static_cast<std::uint32_t>(chunk.size());
  if (queue->allocateBuffer(size, buffer) != kAudioOk || buffer == nullptr) {
    releasePending();
    return false;
  }
  std::memcpy(buffer->audioData, chunk.data(), chunk.size());
  buffer->audioDataByteSize = size;

  if (queue->enqueueBuffer(buffer) != kAudioOk) {
    queue->freeBuffer(buffer);
    releasePending();
    return false;
  }
  return true;
}

void ExclusiveAudio::close() {
  // The queue goes first: a device given back while our queue still plays on
  // it would be shared with whoever takes it next.
  if (queue) {
    queue->stop(true);
    queue.reset();  // disposes at once; no callback runs after this
  }
  if (device != kNoAudioDevice) {
    ProcessId owner = kNoHogOwner;
    if (output_.hogModeOwner(device, owner) == kAudioOk && owner == static_cast<ProcessId>(::getpid())) {
      output_.setHogModeOwner(device, kNoHogOwner);
    }
  }
  device = kNoAudioDevice;
}

void ExclusiveAudio::releasePending() {
  std::lock_guard<std::mutex> hold(lock);
  if (pending > 0) --pending;
}

void ExclusiveAudio::playbackFinished(void* userData, AudioOutputQueue& queue, AudioQueueBuffer* buffer) {
  queue.freeBuffer(buffer);
  if (userData == nullptr) return;
  static_cast<ExclusiveAudio*>(userData)->releasePending();
}

}  // namespace corvane
