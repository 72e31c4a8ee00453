#pragma once
// A display stream on X: a thread of its own watches one RandR monitor
// through its own server connection and sleeps until the server tells it of
// a change (drawing, the pointer when it is drawn, the monitors). A change is
// captured at once when the last frame is older than the configured frame
// interval, else when that interval ends; an unchanged screen yields no
// samples at all. Pictures are scaled to the configured size and, when
// asked, get the pointer drawn in. Samples are posted to the output's queue
// in order.

#include "platform/screen_capture.hpp"

#include <cstdint>
#include <memory>
#include <mutex>

namespace corvane::platform::x11 {

class StreamWorker;

class X11Stream final : public Stream, public std::enable_shared_from_this<X11Stream> {
 public:
  // `completions` runs the start, stop and update completions, off the main
  // thread as the system's capture service does.
  static std::shared_ptr<X11Stream> create(const ContentFilter& filter, const StreamConfiguration& configuration,
                                           std::weak_ptr<StreamDelegate> delegate,
                                           asio::any_io_executor completions);
  ~X11Stream() override;

  std::optional<Failure> addStreamOutput(std::weak_ptr<StreamOutput> output, OutputType type,
                                         asio::any_io_executor queue) override;
  void startCapture(Completion done) override;
  void stopCapture(Completion done) override;
  void updateConfiguration(const StreamConfiguration& configuration, Completion done) override;
  void updateContentFilter(const ContentFilter& filter, Completion done) override;

  // For tests: how often the capture thread woke, and how often it looked
  // at the screen (see StreamWorker).
  std::uint64_t wakeups() const;
  std::uint64_t looks() const;

 private:
  X11Stream(std::shared_ptr<StreamWorker> worker, asio::any_io_executor completions);

  std::shared_ptr<StreamWorker> worker_;
  asio::any_io_executor completions_;
};

}  // namespace corvane::platform::x11
