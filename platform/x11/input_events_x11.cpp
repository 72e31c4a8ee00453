// Synthetic input on X through XTEST (see injector_x11.hpp for what X
// input can and cannot carry), and the local input tap (tap_x11.hpp), which
// tells the agent's posts from local input by the device they come from.

#include "platform/input_events.hpp"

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

class X11InputEvents final : public InputEvents {
 public:
  explicit X11InputEvents(asio::io_context& main) : main_(main) {}

  std::optional<InputEvent> createKeyboardEvent(std::uint16_t keyCode, bool down) override {
    InputEvent e;
    e.type = down ? EventType::KeyDown : EventType::KeyUp;
    e.keyCode = keyCode;
    return e;
  }

  std::optional<InputEvent> createMouseEvent(EventType type, Point location, MouseButton button) override {
    InputEvent e;
    e.type = type;
    e.location = location;
    e.button = button;
    return e;
  }

  std::optional<InputEvent> createScrollWheelEvent(ScrollUnits units, std::int32_t wheel) override {
    InputEvent e;
    e.type = EventType::ScrollWheel;
    e.units = units;
    e.wheel = wheel;
    return e;
  }

  // The event's flags and user data have no place in an X event; see
  // injector_x11.hpp.
  void post(const InputEvent& e) override {
    // X carries no tag: the tap hands events of the XTEST devices on with the
    // tag of the latest post.
    tag_->store(e.userData);
    switch (e.type) {
      case EventType::KeyDown:
      case EventType::KeyUp:
        injector_.key(e.keyCode, e.type == EventType::KeyDown);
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
        // A button event happens where it says, as on the system it mirrors.
        injector_.moveTo(rootCoordinate(e.location.x), rootCoordinate(e.location.y));
        const bool down = e.type == EventType::LeftMouseDown || e.type == EventType::RightMouseDown ||
                          e.type == EventType::OtherMouseDown;
        const int w3c = e.button == MouseButton::Left ? 0 : e.button == MouseButton::Center ? 1 : 2;
        injector_.button(w3c, down);
        break;
      }
      case EventType::ScrollWheel:
        if (e.units == ScrollUnits::Line) {
          injector_.wheel(std::int64_t{e.wheel} * x11::Injector::kPixelsPerWheelClick);
        } else {
          injector_.wheel(e.wheel);
        }
        break;
      default:
        break;
    }
  }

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

std::unique_ptr<InputEvents> makeSystemInputEvents(asio::io_context& main) {
  return std::make_unique<X11InputEvents>(main);
}

}  // namespace corvane::platform
