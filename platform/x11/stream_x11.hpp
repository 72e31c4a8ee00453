#pragma once
// A display stream on X: a thread of its own samples one RandR monitor at the
// configured frame interval through its own server connection. XDamage decides
// whether a sample carries a new picture (complete) or says that nothing
// changed (idle); pictures are scaled to the configured size and, when asked,
// get the pointer drawn in. Samples are posted to the output's queue in order.

#include "platform/screen_capture.hpp"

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

 private:
  X11Stream(std::shared_ptr<StreamWorker> worker, asio::any_io_executor completions);

  std::shared_ptr<StreamWorker> worker_;
  asio::any_io_executor completions_;
};

}  // namespace corvane::platform::x11
