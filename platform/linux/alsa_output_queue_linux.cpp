#include "platform/linux/alsa_output_queue_linux.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

namespace corvane::platform::linux_audio {

namespace {

using namespace std::chrono_literals;

// The device's own buffer: long enough to ride out a busy machine, short
// enough that "played" follows the sound the person hears.
constexpr unsigned kLatencyMicros = 100000;
// A card the sound server has only just let go of may still be closing.
constexpr auto kBusyRetryFor = 1s;
constexpr auto kBusyRetryStep = 50ms;
// How often a playing queue looks at the device's progress.
constexpr auto kProgressStep = 5ms;

}  // namespace

std::unique_ptr<AlsaOutputQueue> AlsaOutputQueue::make(const AudioStreamFormat& format, PlaybackFinished finished,
                                                       void* userData, AudioStatus& status) {
  const std::uint32_t flags = format.mFormatFlags;
  const bool integer16 = format.mFormatID == kAudioFormatLinearPCM && (flags & kAudioFormatFlagIsSignedInteger) &&
                         !(flags & kAudioFormatFlagIsFloat) && !(flags & kAudioFormatFlagIsNonInterleaved) &&
                         format.mBitsPerChannel == 16;
  const bool shape = format.mChannelsPerFrame >= 1 && format.mChannelsPerFrame <= 8 &&
                     format.mBytesPerFrame == 2 * format.mChannelsPerFrame && format.mFramesPerPacket == 1 &&
                     format.mBytesPerPacket == format.mBytesPerFrame;
  const bool rate = format.mSampleRate >= 8000 && format.mSampleRate <= 384000 &&
                    std::floor(format.mSampleRate) == format.mSampleRate;
  if (!integer16 || !shape || !rate || !finished) {
    status = kUnsupportedFormat;
    return nullptr;
  }
  status = kAudioOk;
  const auto sampleFormat = (flags & kAudioFormatFlagIsBigEndian) ? SND_PCM_FORMAT_S16_BE : SND_PCM_FORMAT_S16_LE;
  return std::unique_ptr<AlsaOutputQueue>(new AlsaOutputQueue(sampleFormat, format.mChannelsPerFrame,
                                                              static_cast<unsigned>(format.mSampleRate), finished,
                                                              userData));
}

AlsaOutputQueue::AlsaOutputQueue(snd_pcm_format_t format, unsigned channels, unsigned rate, PlaybackFinished finished,
                                 void* userData)
    : format_(format),
      channels_(channels),
      rate_(rate),
      frameBytes_(2u * channels),
      finished_(finished),
      userData_(userData),
      thread_([this] { playbackLoop(); }) {}

AlsaOutputQueue::~AlsaOutputQueue() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    quitting_ = true;
  }
  wake_.notify_all();
  thread_.join();
  if (pcm_) {
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
  }
}

int AlsaOutputQueue::openPcm(const std::string& name, bool convert) {
  snd_pcm_t* pcm = nullptr;
  const auto giveUp = std::chrono::steady_clock::now() + kBusyRetryFor;
  int r = 0;
  // Non-blocking: a card in use answers EBUSY at once instead of holding us.
  while ((r = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK)) == -EBUSY &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(kBusyRetryStep);
  }
  if (r < 0) return r;
  r = snd_pcm_set_params(pcm, format_, SND_PCM_ACCESS_RW_INTERLEAVED, channels_, rate_, convert ? 1 : 0,
                         kLatencyMicros);
  if (r >= 0) {
    // Play from the first frame written: a chunk shorter than the device's
    // buffer must still be heard (and counted as played).
    snd_pcm_sw_params_t* software = nullptr;
    snd_pcm_sw_params_alloca(&software);
    r = snd_pcm_sw_params_current(pcm, software);
    if (r >= 0) r = snd_pcm_sw_params_set_start_threshold(pcm, software, 1);
    if (r >= 0) r = snd_pcm_sw_params(pcm, software);
  }
  snd_pcm_uframes_t bufferFrames = 0;
  snd_pcm_uframes_t periodFrames = 0;
  if (r >= 0) r = snd_pcm_get_params(pcm, &bufferFrames, &periodFrames);
  if (r < 0) {
    snd_pcm_close(pcm);
    return r;
  }
  pcm_ = pcm;
  bufferFrames_ = bufferFrames;
  return 0;
}

AudioStatus AlsaOutputQueue::setCurrentDevice(const std::string& deviceUid) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (running_) return kNotBound;
  if (pcm_) {
    snd_pcm_close(pcm_);
    pcm_ = nullptr;
  }
  int r = openPcm(deviceUid, false);
  // The card itself does not take our format (a DAC of 24-bit samples only,
  // a rate of 44100 Hz only): the same card, with ALSA converting for us.
  if (r == -EINVAL && deviceUid.rfind("hw:", 0) == 0) r = openPcm("plug" + deviceUid, true);
  return r < 0 ? r : kAudioOk;
}

AudioStatus AlsaOutputQueue::start() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!pcm_) return kNotBound;
    if (running_) return kAudioOk;
    const int r = snd_pcm_prepare(pcm_);
    if (r < 0) return r;
    running_ = true;
  }
  wake_.notify_all();
  return kAudioOk;
}

AudioStatus AlsaOutputQueue::stop(bool immediate) {
  if (!immediate) return kUnsupported;
  std::lock_guard<std::mutex> hold(mutex_);
  running_ = false;
  if (pcm_) snd_pcm_drop(pcm_);
  // What was queued is dropped, not played; its buffers stay ours until they
  // are freed or the queue goes.
  queued_.clear();
  writing_ = 0;
  writtenBytes_ = 0;
  enqueuedFrames_ = writtenFrames_ = played_ = 0;
  return kAudioOk;
}

AudioStatus AlsaOutputQueue::allocateBuffer(std::uint32_t capacity, AudioQueueBuffer*& buffer) {
  auto storage = std::make_unique<Storage>();
  storage->bytes.resize(capacity);
  storage->header.audioData = storage->bytes.data();
  storage->header.audioDataBytesCapacity = capacity;
  buffer = &storage->header;
  std::lock_guard<std::mutex> hold(mutex_);
  buffers_.emplace(buffer, std::move(storage));
  return kAudioOk;
}

AudioStatus AlsaOutputQueue::enqueueBuffer(AudioQueueBuffer* buffer) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!pcm_) return kNotBound;
    if (!buffers_.contains(buffer)) return kBadBuffer;
    const std::uint32_t size = buffer->audioDataByteSize;
    if (size == 0 || size > buffer->audioDataBytesCapacity || size % frameBytes_ != 0) return kBadBuffer;
    if (std::any_of(queued_.begin(), queued_.end(), [&](const Queued& q) { return q.buffer == buffer; })) {
      return kBadBuffer;
    }
    enqueuedFrames_ += size / frameBytes_;
    queued_.push_back({buffer, enqueuedFrames_});
  }
  wake_.notify_all();
  return kAudioOk;
}

AudioStatus AlsaOutputQueue::freeBuffer(AudioQueueBuffer* buffer) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (std::any_of(queued_.begin(), queued_.end(), [&](const Queued& q) { return q.buffer == buffer; })) {
    return kBadBuffer;  // still the device's
  }
  return buffers_.erase(buffer) == 1 ? kAudioOk : kBadBuffer;
}

void AlsaOutputQueue::feedDevice() {
  while (writing_ < queued_.size()) {
    const AudioQueueBuffer* buffer = queued_[writing_].buffer;
    const std::size_t size = buffer->audioDataByteSize;
    // Never more than the device has room for: a larger non-blocking write
    // may be refused whole even though part of it would fit.
    const snd_pcm_sframes_t room = snd_pcm_avail_update(pcm_);
    if (room == -EPIPE || room == -ESTRPIPE) {
      played_ = writtenFrames_;
      if (snd_pcm_recover(pcm_, static_cast<int>(room), 1) < 0) return;
      continue;
    }
    if (room <= 0) return;
    const auto frames = std::min(static_cast<snd_pcm_uframes_t>((size - writtenBytes_) / frameBytes_),
                                 static_cast<snd_pcm_uframes_t>(room));
    const snd_pcm_sframes_t r = snd_pcm_writei(pcm_, buffer->audioData + writtenBytes_, frames);
    if (r == -EAGAIN) return;  // the device is full; it plays on
    if (r == -EPIPE || r == -ESTRPIPE) {
      // The device ran dry (or the machine slept): all it had was played.
      played_ = writtenFrames_;
      if (snd_pcm_recover(pcm_, static_cast<int>(r), 1) < 0) return;
      continue;
    }
    // A card that went away plays nothing more: its buffers stay pending, and
    // a sender soon finds itself refused.
    if (r < 0) return;
    writtenBytes_ += static_cast<std::size_t>(r) * frameBytes_;
    writtenFrames_ += static_cast<std::uint64_t>(r);
    if (writtenBytes_ == size) {
      ++writing_;
      writtenBytes_ = 0;
    }
  }
}

std::uint64_t AlsaOutputQueue::playedFrames() {
  snd_pcm_sframes_t avail = 0;
  snd_pcm_sframes_t delay = 0;
  const int r = snd_pcm_avail_delay(pcm_, &avail, &delay);
  if (r == -EPIPE || r == -ESTRPIPE) {
    played_ = writtenFrames_;
    snd_pcm_recover(pcm_, r, 1);
  } else if (r == 0 && snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING) {
    // What is still ahead of the listener: the delay, but never more than the
    // device's buffer still holds; a frame the device has taken out of its
    // buffer has gone to the speakers (a plugin device may keep reporting
    // its own latency after it ran dry).
    const auto buffered = static_cast<snd_pcm_sframes_t>(bufferFrames_) - avail;
    const auto ahead = std::clamp<snd_pcm_sframes_t>(std::min(delay, buffered), 0,
                                                     static_cast<snd_pcm_sframes_t>(writtenFrames_));
    played_ = std::max(played_, writtenFrames_ - static_cast<std::uint64_t>(ahead));
  }
  return played_;
}

void AlsaOutputQueue::playbackLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  std::vector<AudioQueueBuffer*> done;
  while (!quitting_) {
    if (!running_ || queued_.empty()) {
      wake_.wait(lock);
      continue;
    }
    feedDevice();
    const std::uint64_t played = playedFrames();
    done.clear();
    while (!queued_.empty() && queued_.front().endFrame <= played) {
      done.push_back(queued_.front().buffer);
      queued_.pop_front();
      --writing_;  // a buffer played out was written out
    }
    if (done.empty()) {
      wake_.wait_for(lock, kProgressStep);
      continue;
    }
    // The callback frees the buffer through us, so it runs unlocked.
    lock.unlock();
    for (auto* buffer : done) finished_(userData_, *this, buffer);
    lock.lock();
  }
}

}  // namespace corvane::platform::linux_audio
