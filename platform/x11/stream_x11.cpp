#include "platform/x11/stream_x11.hpp"

#include "platform/x11/stream_worker_x11.hpp"

#include <asio/post.hpp>

namespace corvane::platform::x11 {

std::shared_ptr<X11Stream> X11Stream::create(const ContentFilter& filter, const StreamConfiguration& configuration,
                                             std::weak_ptr<StreamDelegate> delegate,
                                             asio::any_io_executor completions) {
  auto worker = std::make_shared<StreamWorker>(filter, configuration, std::move(delegate));
  std::shared_ptr<X11Stream> stream(new X11Stream(worker, std::move(completions)));
  worker->bind(stream);
  return stream;
}

X11Stream::X11Stream(std::shared_ptr<StreamWorker> worker, asio::any_io_executor completions)
    : worker_(std::move(worker)), completions_(std::move(completions)) {}

// Dropped without a stop: the thread is told to end and is not waited for; it
// may still be in a round trip, and ends when that returns.
X11Stream::~X11Stream() { worker_->requestStop(); }

std::uint64_t X11Stream::wakeups() const { return worker_->wakeups(); }
std::uint64_t X11Stream::looks() const { return worker_->looks(); }

std::optional<Failure> X11Stream::addStreamOutput(std::weak_ptr<StreamOutput> output, OutputType type,
                                                  asio::any_io_executor queue) {
  worker_->addOutput(std::move(output), type, std::move(queue));
  return std::nullopt;
}

void X11Stream::startCapture(Completion done) {
  asio::post(completions_, [worker = worker_, done = std::move(done)] { done(worker->start()); });
}

void X11Stream::stopCapture(Completion done) {
  asio::post(completions_, [worker = worker_, done = std::move(done)] {
    worker->stop();
    done(std::nullopt);
  });
}

void X11Stream::updateConfiguration(const StreamConfiguration& configuration, Completion done) {
  worker_->setConfiguration(configuration);
  asio::post(completions_, [worker = worker_, done = std::move(done)] {
    worker->reconcileAudio();
    done(std::nullopt);
  });
}

void X11Stream::updateContentFilter(const ContentFilter& filter, Completion done) {
  asio::post(completions_, [worker = worker_, filter, done = std::move(done)] { done(worker->setFilter(filter)); });
}

}  // namespace corvane::platform::x11
