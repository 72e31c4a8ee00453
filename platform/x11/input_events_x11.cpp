// Synthetic input on X goes through XTEST (injector_x11.hpp); this service
// adapts it to the input-event interface.

#include "platform/input_events.hpp"

namespace corvane::platform {

namespace {
// Refuses everything until XTest injection and the XInput2 tap are wired to
// this interface: no event is made, no tap installed.
class X11InputEvents final : public InputEvents {
 public:
  std::optional<InputEvent> createKeyboardEvent(std::uint16_t, bool) override { return std::nullopt; }
  std::optional<InputEvent> createMouseEvent(EventType, Point, MouseButton) override { return std::nullopt; }
  std::optional<InputEvent> createScrollWheelEvent(ScrollUnits, std::int32_t) override { return std::nullopt; }
  void post(const InputEvent&) override {}
  std::unique_ptr<EventTap> createEventTap(std::uint64_t, TapCallback) override { return nullptr; }
  std::unique_ptr<RunLoopSource> addToMainLoop(EventTap&) override { return nullptr; }
};
}  // namespace

std::unique_ptr<InputEvents> makeSystemInputEvents(asio::io_context& /*main*/) {
  return std::make_unique<X11InputEvents>();
}

}  // namespace corvane::platform
