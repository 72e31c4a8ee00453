#include "platform/sim/screen_capture_sim.hpp"

#include <algorithm>
#include <cstring>

#include <asio/post.hpp>

namespace corvane::platform::sim {

SimStream::SimStream(SimScreenCapture& owner, ContentFilter filter, StreamConfiguration configuration,
                     std::weak_ptr<StreamDelegate> delegate)
    : owner_(owner),
      delegate_(std::move(delegate)),
      filter_(std::move(filter)),
      configuration_(configuration) {}

std::optional<Failure> SimStream::addStreamOutput(std::weak_ptr<StreamOutput> output, OutputType type,
                                                  asio::any_io_executor queue) {
  {
    std::lock_guard<std::mutex> hold(owner_.mutex_);
    if (owner_.addOutputFailure_) {
      Failure failure = *owner_.addOutputFailure_;
      owner_.addOutputFailure_.reset();
      return failure;
    }
  }
  std::lock_guard<std::mutex> hold(mutex_);
  outputs_[type] = OutputSlot{std::move(output), std::move(queue)};
  return std::nullopt;
}

void SimStream::startCapture(Completion done) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ++startCalls_;
  }
  auto self = shared_from_this();
  owner_.route(Call::startCapture, [self, done = std::move(done)](std::optional<Failure> failure) {
    if (!failure) {
      std::lock_guard<std::mutex> hold(self->mutex_);
      self->running_ = !self->failed_;
    }
    done(std::move(failure));
  });
}

void SimStream::stopCapture(Completion done) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ++stopCalls_;
  }
  auto self = shared_from_this();
  owner_.route(Call::stopCapture, [self, done = std::move(done)](std::optional<Failure> failure) {
    if (!failure) {
      std::lock_guard<std::mutex> hold(self->mutex_);
      self->running_ = false;
    }
    done(std::move(failure));
  });
}

void SimStream::updateConfiguration(const StreamConfiguration& configuration, Completion done) {
  auto self = shared_from_this();
  owner_.route(Call::updateConfiguration,
               [self, configuration, done = std::move(done)](std::optional<Failure> failure) {
                 if (!failure) {
                   std::lock_guard<std::mutex> hold(self->mutex_);
                   self->configuration_ = configuration;
                   self->configurationUpdates_.push_back(configuration);
                 }
                 done(std::move(failure));
               });
}

void SimStream::updateContentFilter(const ContentFilter& filter, Completion done) {
  auto self = shared_from_this();
  owner_.route(Call::updateContentFilter, [self, filter, done = std::move(done)](std::optional<Failure> failure) {
    if (!failure) {
      std::lock_guard<std::mutex> hold(self->mutex_);
      self->filter_ = filter;
      self->filterUpdates_.push_back(filter);
    }
    done(std::move(failure));
  });
}

ContentFilter SimStream::filter() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return filter_;
}

StreamConfiguration SimStream::configuration() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return configuration_;
}

std::vector<StreamConfiguration> SimStream::configurationUpdates() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return configurationUpdates_;
}

std::vector<ContentFilter> SimStream::filterUpdates() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return filterUpdates_;
}

bool SimStream::hasOutput(OutputType type) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return outputs_.count(type) != 0;
}

int SimStream::startCalls() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return startCalls_;
}

int SimStream::stopCalls() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return stopCalls_;
}

bool SimStream::running() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return running_;
}

bool SimStream::deliver(const SampleBuffer& sample, OutputType type) {
  OutputSlot slot;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = outputs_.find(type);
    if (found == outputs_.end()) return false;
    slot = found->second;
  }
  auto self = shared_from_this();
  asio::post(slot.queue, [self, output = slot.output, sample, type] {
    if (auto receiver = output.lock()) receiver->streamDidOutputSample(*self, sample, type);
  });
  return true;
}

void SimStream::fail(const Failure& failure) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    running_ = false;
    failed_ = true;
  }
  auto self = shared_from_this();
  owner_.finish([self, failure] {
    if (auto delegate = self->delegate_.lock()) delegate->streamDidStop(*self, failure);
  });
}

SimScreenCapture::SimScreenCapture() : worker_([this] { workerLoop(); }) {}

SimScreenCapture::~SimScreenCapture() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void SimScreenCapture::setDisplays(std::vector<Display> displays) {
  std::lock_guard<std::mutex> hold(mutex_);
  displays_ = std::move(displays);
}

void SimScreenCapture::setWindows(std::vector<Window> windows) {
  std::lock_guard<std::mutex> hold(mutex_);
  windows_ = std::move(windows);
}

void SimScreenCapture::setDisplayBounds(std::uint32_t displayId, Rect bounds) {
  std::lock_guard<std::mutex> hold(mutex_);
  bounds_[displayId] = bounds;
}

void SimScreenCapture::hold(Call call) {
  std::lock_guard<std::mutex> hold(mutex_);
  held_[call] = true;
}

void SimScreenCapture::answerAtOnce(Call call) {
  std::lock_guard<std::mutex> hold(mutex_);
  held_[call] = false;
}

void SimScreenCapture::failNext(Call call, Failure failure) {
  std::lock_guard<std::mutex> hold(mutex_);
  scripted_[call].push_back(std::move(failure));
}

bool SimScreenCapture::release(Call call, std::optional<Failure> failure) {
  std::function<void(std::optional<Failure>)> answer;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = std::find_if(pending_.begin(), pending_.end(), [call](const Pending& p) { return p.call == call; });
    if (found == pending_.end()) return false;
    answer = std::move(found->answer);
    pending_.erase(found);
  }
  finish([answer = std::move(answer), failure = std::move(failure)]() mutable { answer(std::move(failure)); });
  return true;
}

int SimScreenCapture::waiting(Call call) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return static_cast<int>(
      std::count_if(pending_.begin(), pending_.end(), [call](const Pending& p) { return p.call == call; }));
}

void SimScreenCapture::setCompletionsOnOwnThread(bool enabled) {
  std::lock_guard<std::mutex> hold(mutex_);
  ownThread_ = enabled;
}

void SimScreenCapture::failNextAddOutput(Failure failure) {
  std::lock_guard<std::mutex> hold(mutex_);
  addOutputFailure_ = std::move(failure);
}

std::vector<std::shared_ptr<SimStream>> SimScreenCapture::streams() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return streams_;
}

std::shared_ptr<SimStream> SimScreenCapture::lastStream() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return streams_.empty() ? nullptr : streams_.back();
}

int SimScreenCapture::calls(Call call) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = calls_.find(call);
  return found == calls_.end() ? 0 : found->second;
}

std::vector<SimScreenCapture::ContentRequest> SimScreenCapture::contentRequests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return contentRequests_;
}

int SimScreenCapture::runningStreams() const {
  auto all = streams();
  return static_cast<int>(std::count_if(all.begin(), all.end(), [](const auto& s) { return s->running(); }));
}

void SimScreenCapture::getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                                           ContentHandler done) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    contentRequests_.push_back({excludeDesktopWindows, onScreenWindowsOnly});
  }
  // The content is read when the answer is given, so a test may change the
  // desktop while the request is held.
  route(Call::shareableContent, [this, onScreenWindowsOnly, done = std::move(done)](std::optional<Failure> failure) {
    if (failure) {
      done(ShareableContent{}, std::move(failure));
      return;
    }
    ShareableContent content;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      content.displays = displays_;
      for (const auto& window : windows_) {
        if (!onScreenWindowsOnly || window.onScreen) content.windows.push_back(window);
      }
    }
    done(std::move(content), std::nullopt);
  });
}

Rect SimScreenCapture::displayBounds(std::uint32_t displayId) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = bounds_.find(displayId);
  if (found != bounds_.end()) return found->second;
  for (const auto& display : displays_) {
    if (display.id == displayId) {
      return Rect{0, 0, static_cast<double>(display.width), static_cast<double>(display.height)};
    }
  }
  return Rect{};
}

std::shared_ptr<Stream> SimScreenCapture::createStream(const ContentFilter& filter,
                                                       const StreamConfiguration& configuration,
                                                       std::weak_ptr<StreamDelegate> delegate) {
  auto stream = std::make_shared<SimStream>(*this, filter, configuration, std::move(delegate));
  std::lock_guard<std::mutex> hold(mutex_);
  streams_.push_back(stream);
  return stream;
}

void SimScreenCapture::route(Call call, std::function<void(std::optional<Failure>)> answer) {
  std::optional<Failure> failure;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ++calls_[call];
    auto& queued = scripted_[call];
    if (!queued.empty()) {
      failure = std::move(queued.front());
      queued.pop_front();
    }
    if (held_[call]) {
      // A scripted failure still applies to a held call: it fails when released.
      if (failure) {
        answer = [answer = std::move(answer), failure = *failure](std::optional<Failure>) { answer(failure); };
      }
      pending_.push_back(Pending{call, std::move(answer)});
      return;
    }
  }
  finish([answer = std::move(answer), failure = std::move(failure)]() mutable { answer(std::move(failure)); });
}

void SimScreenCapture::finish(std::function<void()> work) {
  {
    std::unique_lock<std::mutex> hold(mutex_);
    if (ownThread_) {
      work_.push_back(std::move(work));
      hold.unlock();
      wake_.notify_one();
      return;
    }
  }
  work();
}

void SimScreenCapture::workerLoop() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    wake_.wait(hold, [this] { return quit_ || !work_.empty(); });
    if (work_.empty()) return;
    auto work = std::move(work_.front());
    work_.pop_front();
    hold.unlock();
    work();
    hold.lock();
  }
}

SampleBuffer SimScreenCapture::solidFrame(int width, int height, std::uint8_t blue, std::uint8_t green,
                                          std::uint8_t red, FrameStatus status) {
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i + 3 < pixels->size(); i += 4) {
    (*pixels)[i] = blue;
    (*pixels)[i + 1] = green;
    (*pixels)[i + 2] = red;
    (*pixels)[i + 3] = 0xFF;
  }
  SampleBuffer sample;
  sample.frameStatus = static_cast<std::int64_t>(status);
  sample.pixels = bgraPicture(width, height, static_cast<std::size_t>(width) * 4, pixels->data());
  sample.storage = std::move(pixels);
  return sample;
}

SampleBuffer SimScreenCapture::statusOnly(std::optional<std::int64_t> status) {
  SampleBuffer sample;
  sample.frameStatus = status;
  return sample;
}

}  // namespace corvane::platform::sim

namespace corvane::platform {

std::unique_ptr<ScreenCapture> makeSystemScreenCapture(asio::io_context&) {
  return std::make_unique<sim::SimScreenCapture>();
}

}  // namespace corvane::platform
