#include "platform/sim/audio_output_sim.hpp"

#include <chrono>
#include <cstring>
#include <thread>

#include <unistd.h>

namespace corvane::platform {

std::unique_ptr<AudioOutput> makeSystemAudioOutput() {
  auto output = std::make_unique<sim::SimAudioOutput>();
  output->setRealTimePlayback(true);  // nobody drives the simulated device in the product
  return output;
}

}  // namespace corvane::platform

namespace corvane::platform::sim {
namespace {

std::string ownerName(ProcessId owner) {
  if (owner == kNoHogOwner) return "none";
  if (owner == static_cast<ProcessId>(::getpid())) return "self";
  return std::to_string(owner);
}

struct BufferStorage {
  AudioQueueBuffer header;
  std::vector<std::uint8_t> bytes;
};

}  // namespace

std::optional<AudioStatus> SimAudioState::scriptedFailure(AudioCall call) {
  auto found = failures.find(call);
  if (found == failures.end() || found->second.empty()) return std::nullopt;
  auto& next = found->second.front();
  if (next.first > 0) {
    --next.first;
    return std::nullopt;
  }
  AudioStatus status = next.second;
  found->second.pop_front();
  return status;
}

class SimAudioQueue final : public AudioOutputQueue {
 public:
  SimAudioQueue(std::shared_ptr<SimAudioState> state, PlaybackFinished finished, void* userData)
      : state_(std::move(state)), finished_(finished), userData_(userData) {
    thread_ = std::thread([this] { playbackLoop(); });
  }

  ~SimAudioQueue() override {
    {
      std::lock_guard<std::mutex> hold(state_->mutex);
      disposing_ = true;
      state_->wakePlayback.notify_all();
    }
    thread_.join();
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->log.push_back("dispose");
    state_->liveBuffers -= buffers_.size();
    buffers_.clear();
    state_->queued.clear();
    state_->running = false;
    state_->queue = nullptr;
    state_->changed.notify_all();
  }

  AudioStatus setCurrentDevice(const std::string& deviceUid) override {
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->log.push_back("setCurrentDevice " + deviceUid);
    if (auto failure = state_->scriptedFailure(AudioCall::SetCurrentDevice)) return *failure;
    if (deviceUid != state_->uid) return kSimAudioBadParameter;
    state_->boundUid = deviceUid;
    return kAudioOk;
  }

  AudioStatus start() override {
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->log.push_back("start");
    if (auto failure = state_->scriptedFailure(AudioCall::Start)) return *failure;
    state_->running = true;
    state_->wakePlayback.notify_all();
    return kAudioOk;
  }

  AudioStatus stop(bool immediate) override {
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->log.push_back(immediate ? "stop immediate" : "stop");
    if (auto failure = state_->scriptedFailure(AudioCall::Stop)) return *failure;
    state_->running = false;
    return kAudioOk;
  }

  AudioStatus allocateBuffer(std::uint32_t capacity, AudioQueueBuffer*& buffer) override {
    std::lock_guard<std::mutex> hold(state_->mutex);
    buffer = nullptr;
    if (auto failure = state_->scriptedFailure(AudioCall::AllocateBuffer)) return *failure;
    if (capacity == 0) return kSimAudioBadParameter;
    buffer = allocateLocked(capacity);
    return kAudioOk;
  }

  AudioStatus enqueueBuffer(AudioQueueBuffer* buffer) override {
    std::lock_guard<std::mutex> hold(state_->mutex);
    if (auto failure = state_->scriptedFailure(AudioCall::EnqueueBuffer)) return *failure;
    auto found = buffers_.find(buffer);
    if (found == buffers_.end() || buffer->audioDataByteSize == 0 ||
        buffer->audioDataByteSize > buffer->audioDataBytesCapacity) {
      return kSimAudioBadParameter;
    }
    state_->queued.push_back(buffer);
    state_->enqueuedBytes += buffer->audioDataByteSize;
    state_->lastEnqueued.assign(buffer->audioData, buffer->audioData + buffer->audioDataByteSize);
    state_->wakePlayback.notify_all();
    return kAudioOk;
  }

  AudioStatus freeBuffer(AudioQueueBuffer* buffer) override {
    std::lock_guard<std::mutex> hold(state_->mutex);
    if (auto failure = state_->scriptedFailure(AudioCall::FreeBuffer)) return *failure;
    auto found = buffers_.find(buffer);
    if (found == buffers_.end()) return kSimAudioBadParameter;
    for (auto it = state_->queued.begin(); it != state_->queued.end(); ++it) {
      if (*it == buffer) {
        state_->queued.erase(it);
        break;
      }
    }
    buffers_.erase(found);
    --state_->liveBuffers;
    return kAudioOk;
  }

 private:
  AudioQueueBuffer* allocateLocked(std::uint32_t capacity) {
    auto storage = std::make_unique<BufferStorage>();
    storage->bytes.resize(capacity);
    storage->header.audioData = storage->bytes.data();
    storage->header.audioDataBytesCapacity = capacity;
    AudioQueueBuffer* buffer = &storage->header;
    buffers_.emplace(buffer, std::move(storage));
    ++state_->liveBuffers;
    return buffer;
  }

  // How long a buffer takes to play at 48000 frames of 4 bytes a second.
  static std::chrono::nanoseconds playTime(const AudioQueueBuffer* buffer) {
    return std::chrono::nanoseconds(std::uint64_t{buffer->audioDataByteSize} * 1'000'000'000ull / (48000ull * 4));
  }

  // Hands a buffer to the callback without the lock: the callback calls back
  // into the queue (freeBuffer).
  void finish(std::unique_lock<std::mutex>& lock, AudioQueueBuffer* buffer) {
    lock.unlock();
    finished_(userData_, *this, buffer);
    lock.lock();
  }

  void playbackLoop() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    auto nextDue = std::chrono::steady_clock::time_point{};
    AudioQueueBuffer* playing = nullptr;
    for (;;) {
      if (disposing_) break;
      if (state_->strayCompletions > 0) {
        AudioQueueBuffer* stray = allocateLocked(4);
        finish(lock, stray);
        --state_->strayCompletions;
        state_->changed.notify_all();
        continue;
      }
      if (state_->completionsRequested > 0) {
        if (state_->queued.empty()) {
          state_->completionsRequested = 0;
        } else {
          AudioQueueBuffer* buffer = state_->queued.front();
          state_->queued.pop_front();
          if (buffer == playing) playing = nullptr;
          finish(lock, buffer);
          --state_->completionsRequested;
          ++state_->completed;
        }
        state_->changed.notify_all();
        continue;
      }
      if (state_->realTimePlayback && state_->running && !state_->queued.empty()) {
        AudioQueueBuffer* head = state_->queued.front();
        auto now = std::chrono::steady_clock::now();
        if (head != playing) {
          playing = head;
          nextDue = std::max(now, nextDue) + playTime(head);
        }
        if (now >= nextDue) {
          state_->queued.pop_front();
          playing = nullptr;
          finish(lock, head);
          ++state_->completed;
          state_->changed.notify_all();
          continue;
        }
        state_->wakePlayback.wait_until(lock, nextDue);
        continue;
      }
      state_->wakePlayback.wait(lock);
    }
  }

  std::shared_ptr<SimAudioState> state_;
  PlaybackFinished finished_;
  void* userData_;
  std::map<AudioQueueBuffer*, std::unique_ptr<BufferStorage>> buffers_;  // guarded by state_->mutex
  bool disposing_ = false;                                          // guarded by state_->mutex
  std::thread thread_;
};

SimAudioOutput::SimAudioOutput() : state_(std::make_shared<SimAudioState>()) {}

SimAudioOutput::~SimAudioOutput() = default;

AudioStatus SimAudioOutput::defaultOutputDevice(AudioDeviceId& device) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->log.push_back("defaultOutputDevice");
  if (auto failure = state_->scriptedFailure(AudioCall::DefaultOutputDevice)) return *failure;
  device = state_->defaultDevice;
  return kAudioOk;
}

AudioStatus SimAudioOutput::isHogModeSettable(AudioDeviceId device, bool& settable) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->log.push_back("isHogModeSettable");
  if (auto failure = state_->scriptedFailure(AudioCall::IsHogModeSettable)) return *failure;
  if (device != state_->defaultDevice) return kSimAudioBadParameter;
  settable = state_->hogSettable;
  return kAudioOk;
}

AudioStatus SimAudioOutput::hogModeOwner(AudioDeviceId device, ProcessId& owner) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->log.push_back("hogModeOwner");
  if (auto failure = state_->scriptedFailure(AudioCall::HogModeOwner)) return *failure;
  if (device != state_->defaultDevice) return kSimAudioBadParameter;
  owner = state_->hogOwner;
  return kAudioOk;
}

AudioStatus SimAudioOutput::setHogModeOwner(AudioDeviceId device, ProcessId owner) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->log.push_back("setHogModeOwner " + ownerName(owner));
  if (auto failure = state_->scriptedFailure(AudioCall::SetHogModeOwner)) return *failure;
  if (device != state_->defaultDevice || !state_->hogSettable) return kSimAudioBadParameter;
  const auto self = static_cast<ProcessId>(::getpid());
  if (owner != self && owner != kNoHogOwner) return kSimAudioBadParameter;  // only for itself
  if (state_->hogOwner != kNoHogOwner && state_->hogOwner != self) return kSimAudioRefused;
  state_->hogOwner = owner;
  if (owner == self && state_->stealer) {
    state_->hogOwner = *state_->stealer;
    state_->stealer.reset();
  }
  state_->changed.notify_all();
  return kAudioOk;
}

AudioStatus SimAudioOutput::deviceUid(AudioDeviceId device, std::optional<std::string>& uid) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->log.push_back("deviceUid");
  uid.reset();
  if (auto failure = state_->scriptedFailure(AudioCall::DeviceUid)) return *failure;
  if (device != state_->defaultDevice) return kSimAudioBadParameter;
  if (state_->uidAvailable) uid = state_->uid;
  return kAudioOk;
}

AudioStatus SimAudioOutput::newOutputQueue(const AudioStreamFormat& format, PlaybackFinished finished,
                                           void* userData, std::unique_ptr<AudioOutputQueue>& queue) {
  queue.reset();
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->log.push_back("newOutputQueue");
  if (auto failure = state_->scriptedFailure(AudioCall::NewOutputQueue)) return *failure;
  if (finished == nullptr || state_->queue != nullptr) return kSimAudioBadParameter;
  state_->format = format;
  if (state_->queueCreationGivesNothing) return kAudioOk;
  lock.unlock();
  auto made = std::make_unique<SimAudioQueue>(state_, finished, userData);
  lock.lock();
  state_->queue = made.get();
  state_->boundUid.clear();
  state_->completionsRequested = 0;
  state_->strayCompletions = 0;
  queue = std::move(made);
  return kAudioOk;
}

void SimAudioOutput::setDefaultDevice(AudioDeviceId device) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->defaultDevice = device;
  state_->uid = "sim-output-" + std::to_string(device);
}

void SimAudioOutput::setHogModeSettable(bool settable) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->hogSettable = settable;
}

void SimAudioOutput::setUidAvailable(bool available) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->uidAvailable = available;
}

void SimAudioOutput::setQueueCreationGivesNothing(bool nothing) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->queueCreationGivesNothing = nothing;
}

void SimAudioOutput::holdByOtherProcess(ProcessId other) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->hogOwner = other;
}

void SimAudioOutput::releaseByOtherProcess() {
  std::lock_guard<std::mutex> hold(state_->mutex);
  if (state_->hogOwner != static_cast<ProcessId>(::getpid())) state_->hogOwner = kNoHogOwner;
}

void SimAudioOutput::stealRightAfterTaking(ProcessId other) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->stealer = other;
}

void SimAudioOutput::failCall(AudioCall call, AudioStatus status, int skip) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->failures[call].emplace_back(skip, status);
}

void SimAudioOutput::setRealTimePlayback(bool realTime) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->realTimePlayback = realTime;
  state_->wakePlayback.notify_all();
}

std::size_t SimAudioOutput::completePlayback(std::size_t count) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->queue == nullptr || count == 0) return 0;
  const std::size_t before = state_->completed;
  SimAudioQueue* queue = state_->queue;
  state_->completionsRequested = count;
  state_->wakePlayback.notify_all();
  state_->changed.wait(lock, [&] { return state_->completionsRequested == 0 || state_->queue != queue; });
  return state_->completed - before;
}

void SimAudioOutput::deliverStrayCompletion() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->queue == nullptr) return;
  SimAudioQueue* queue = state_->queue;
  ++state_->strayCompletions;
  state_->wakePlayback.notify_all();
  state_->changed.wait(lock, [&] { return state_->strayCompletions == 0 || state_->queue != queue; });
}

ProcessId SimAudioOutput::hogOwner() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->hogOwner;
}

std::size_t SimAudioOutput::queuedBuffers() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->queued.size();
}

std::size_t SimAudioOutput::liveBuffers() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->liveBuffers;
}

bool SimAudioOutput::queueAlive() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->queue != nullptr;
}

bool SimAudioOutput::queueRunning() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->queue != nullptr && state_->running;
}

std::string SimAudioOutput::boundDeviceUid() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->boundUid;
}

std::optional<AudioStreamFormat> SimAudioOutput::lastFormat() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->format;
}

std::uint64_t SimAudioOutput::enqueuedBytes() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->enqueuedBytes;
}

std::vector<std::uint8_t> SimAudioOutput::lastEnqueued() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->lastEnqueued;
}

std::vector<std::string> SimAudioOutput::calls() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->log;
}

}  // namespace corvane::platform::sim
