#pragma once
// A display stream on a GNOME Wayland session: a remote-desktop session of
// its own with a linked screen cast of the display's monitor, received over
// PipeWire. The compositor sends a buffer only when it redrew; each buffer is
// compared with the last picture (frame_changes_wayland), and a picture is
// delivered only when something changed, numbered, with the rows that did.

#include "platform/screen_capture.hpp"
#include "platform/wayland/bus_wayland.hpp"
#include "platform/wayland/displays_wayland.hpp"

#include <memory>

namespace corvane::platform::wayland {

class CastWorker;

Failure compositorLost();

class WaylandStream final : public Stream {
 public:
  WaylandStream(std::shared_ptr<Bus> bus, std::shared_ptr<Displays> displays, const ContentFilter& filter,
                const StreamConfiguration& configuration, std::weak_ptr<StreamDelegate> delegate,
                asio::any_io_executor completions);
  ~WaylandStream() override;

  std::optional<Failure> addStreamOutput(std::weak_ptr<StreamOutput> output, OutputType type,
                                         asio::any_io_executor queue) override;
  void startCapture(Completion done) override;
  void stopCapture(Completion done) override;
  void updateConfiguration(const StreamConfiguration& configuration, Completion done) override;
  void updateContentFilter(const ContentFilter& filter, Completion done) override;

  // Called by the worker, which holds this stream weakly.
  void bindSelf(std::weak_ptr<Stream> self);

 private:
  std::shared_ptr<CastWorker> worker_;
  asio::any_io_executor completions_;
};

std::shared_ptr<Stream> makeStream(std::shared_ptr<Bus> bus, std::shared_ptr<Displays> displays,
                                   const ContentFilter& filter, const StreamConfiguration& configuration,
                                   std::weak_ptr<StreamDelegate> delegate, asio::any_io_executor completions);

}  // namespace corvane::platform::wayland
