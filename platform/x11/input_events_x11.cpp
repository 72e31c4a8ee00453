// Synthetic input on X through XTEST (see injector_x11.hpp for what X
// input can and cannot carry), and the local input tap (tap_x11.hpp), which
// tells the agent's posts from local input by the device they come from.

#include "platform/input_events.hpp"
#include "platform/linux/backends_linux.hpp"

#include "platform/x11/injector_x11.hpp"
#include "platform/x11/tap_x11.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::platform {

namespace {

std::int32_t rootCoordinate(double points) {
  if (!std::isfinite(points)) return 0;
  return static_cast<std::int32_t>(std::lround(std::clamp(points, -32768.0, 32767.0)));
}

x11::Injector::Modifiers modifiersOf(std::uint64_t flags) {
  std::uint8_t m = 0;
  if (flags & event_flags::kShift) m |= x11::Injector::kShift;
  if (flags & event_flags::kControl) m |= x11::Injector::kControl;
  if (flags & event_flags::kOption) m |= x11::Injector::kAlt;
  if (flags & event_flags::kCommand) m |= x11::Injector::kSuper;
  return m;
}

class X11InputEvents final : public InputEvents {
 public:
  static constexpr std::int32_t kPixelsPerWheelNotch = 100;

  explicit X11InputEvents(asio::io_context& main) : main_(main) {}

  std::optional<InputEvent> createKeyboardEvent(std::uint16_t keyCode, bool down) override {
    return keyboardEvent(keyCode, down);
  }

  std::optional<InputEvent> createMouseEvent(EventType type, Point location, MouseButton button) override {
    return mouseEvent(type, location, button);
  }

  std::optional<InputEvent> createScrollWheelEvent(ScrollUnits units, std::int32_t wheel) override {
    return scrollWheelEvent(units, wheel);
  }

  // User data has no place in an X event; the flags become the modifier keys
  // held on the server for this one event (see injector_x11.hpp).
  void post(const InputEvent& e) override {
    // X carries no tag: the tap hands events of the XTEST devices on with the
    // tag of the latest post.
    tag_->store(e.userData);
    const x11::Injector::Modifiers modifiers = modifiersOf(e.flags);
    switch (e.type) {
      case EventType::KeyDown:
      case EventType::KeyUp:
        injector_.key(e.keyCode, e.type == EventType::KeyDown, modifiers);
        break;
      case EventType::MouseMoved:
      case EventType::LeftMouseDragged:
      case EventType::RightMouseDragged:
      case EventType::OtherMouseDragged:
        injector_.moveTo(rootCoordinate(e.location.x), rootCoordinate(e.location.y));
        break;
      case EventType::LeftMouseDown:
      case EventType::LeftMouseUp:
      case EventType::RightMouseDown:
      case EventType::RightMouseUp:
      case EventType::OtherMouseDown:
      case EventType::OtherMouseUp: {
        // A button event happens where it says, as on the system it mirrors;
        // the move goes out with it.
        const bool down = e.type == EventType::LeftMouseDown || e.type == EventType::RightMouseDown ||
                          e.type == EventType::OtherMouseDown;
        const int w3c = e.button == MouseButton::Left ? 0 : e.button == MouseButton::Center ? 1 : 2;
        injector_.button(w3c, down, modifiers,
                         std::pair{rootCoordinate(e.location.x), rootCoordinate(e.location.y)});
        break;
      }
      case EventType::ScrollWheel:
        // Line events are whole notches (the agent carries the rest); a pixel
        // value keeps only its whole notches.
        injector_.wheel(e.units == ScrollUnits::Line ? e.wheel : e.wheel / kPixelsPerWheelNotch, modifiers);
        break;
      default:
        break;
    }
  }

  // A vertical wheel notch of a browser is 100 pixels (WheelEvent deltaY of
  // one notch in Chromium and of Firefox with pixel scrolling), and one X
  // wheel click is one notch.
  std::int32_t pixelsPerWheelNotch() const override { return kPixelsPerWheelNotch; }

  void restoreAfterRemoteInput() override { injector_.restoreLocks(); }

  std::unique_ptr<EventTap> createEventTap(std::uint64_t /*eventMask*/, TapCallback callback) override {
    return x11::makeLocalInputTap(main_, std::move(callback), tag_);
  }

  std::unique_ptr<RunLoopSource> addToMainLoop(EventTap& tap) override { return x11::makeLocalInputTapSource(tap); }

 private:
  asio::io_context& main_;
  x11::PostedTag tag_ = std::make_shared<std::atomic<std::int64_t>>(0);
  x11::Injector injector_;
};

}  // namespace

std::unique_ptr<InputEvents> x11::makeInputEvents(asio::io_context& main) {
  return std::make_unique<X11InputEvents>(main);
}

}  // namespace corvane::platform
