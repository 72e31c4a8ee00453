// Synthetic input on a Wayland session, through the remote-desktop session of
// the newest running cast (the compositor's own, or the desktop portal's):
// evdev key codes, evdev button codes, absolute motion in the cast's stream
// pixels, discrete wheel steps.
//
// The compositor makes its virtual devices only with a session's first
// input, and what that first input carries is lost (the first motion arrives
// as the pointer entering, the first key before clients have bound the new
// keyboard). So each session starts with a motion to where the pointer is and
// a Shift press and release, and what the agent posts in the next moment is
// held back until the devices are there.
//
// The compositor keeps one modifier state for all our input, so an event's
// own modifiers (its flags) are made true around it, as on X: a key press,
// button or wheel step whose flags name a modifier none of our keys holds
// gets that modifier pressed just for it, and one whose flags leave out a
// modifier we hold (another channel's) gets it lifted just for it.
//
// Wayland lets no client watch or hold back the local person's input: there
// is no tap, so blocking local input and the escape hot-key are refused.

#include "platform/input_events.hpp"
#include "platform/linux/backends_linux.hpp"

#include "platform/wayland/portal_wayland.hpp"
#include "platform/wayland/session_wayland.hpp"
#include "platform/x11/keycodes_x11.hpp"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cmath>
#include <array>
#include <map>
#include <memory>
#include <set>
#include <variant>

namespace corvane::platform {

namespace {

constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr std::uint32_t kKeyLeftShift = 42;
constexpr std::uint32_t kKeyCapsLock = 58;
constexpr std::int32_t kButtonLeft = 272, kButtonRight = 273, kButtonMiddle = 274;
constexpr std::chrono::milliseconds kDeviceSettle{300};

struct Key {
  std::uint32_t code;
  bool down;
};

struct ModifierGroup {
  std::uint64_t flag;
  std::uint32_t left, right;  // evdev codes
};
constexpr std::array<ModifierGroup, 4> kModifierGroups{{{event_flags::kShift, 42, 54},
                                                        {event_flags::kControl, 29, 97},
                                                        {event_flags::kOption, 56, 100},
                                                        {event_flags::kCommand, 125, 126}}};

bool isModifier(std::uint32_t code) {
  for (const ModifierGroup& g : kModifierGroups) {
    if (code == g.left || code == g.right) return true;
  }
  return false;
}
struct Button {
  std::int32_t code;
  bool down;
};
struct Motion {
  double x, y;  // stream pixels
};
struct Wheel {
  std::int32_t steps;  // positive: down, as the compositor counts
};
using Action = std::variant<Key, Button, Motion, Wheel>;

void sendThroughPortal(const wayland::InputTarget& target, const Action& action) {
  wayland::Bus& bus = *target.bus;
  const std::string& session = target.session.remoteDesktop;
  if (auto* k = std::get_if<Key>(&action)) {
    wayland::portalKey(bus, session, k->code, k->down);
  } else if (auto* b = std::get_if<Button>(&action)) {
    wayland::portalButton(bus, session, b->code, b->down);
  } else if (auto* m = std::get_if<Motion>(&action)) {
    wayland::portalMotion(bus, session, target.session.node, m->x, m->y);
  } else if (auto* w = std::get_if<Wheel>(&action)) {
    wayland::portalWheel(bus, session, w->steps);
  }
}

void send(const wayland::InputTarget& target, const Action& action) {
  if (target.session.portal) return sendThroughPortal(target, action);
  const std::string rd = target.session.remoteDesktop, stream = target.session.stream;
  target.bus->post([rd, stream, action](sd_bus* bus) {
    // Fire and forget: no reply is waited for, and the order is the bus's.
    if (auto* k = std::get_if<Key>(&action)) {
      sd_bus_call_method_async(bus, nullptr, kRemoteDesktop, rd.c_str(), kSession, "NotifyKeyboardKeycode", nullptr,
                               nullptr, "ub", k->code, k->down ? 1 : 0);
    } else if (auto* b = std::get_if<Button>(&action)) {
      sd_bus_call_method_async(bus, nullptr, kRemoteDesktop, rd.c_str(), kSession, "NotifyPointerButton", nullptr,
                               nullptr, "ib", b->code, b->down ? 1 : 0);
    } else if (auto* m = std::get_if<Motion>(&action)) {
      sd_bus_call_method_async(bus, nullptr, kRemoteDesktop, rd.c_str(), kSession, "NotifyPointerMotionAbsolute",
                               nullptr, nullptr, "sdd", stream.c_str(), m->x, m->y);
    } else if (auto* w = std::get_if<Wheel>(&action)) {
      sd_bus_call_method_async(bus, nullptr, kRemoteDesktop, rd.c_str(), kSession, "NotifyPointerAxisDiscrete",
                               nullptr, nullptr, "ui", 0u, w->steps);
    }
  });
}

class WaylandInputEvents final : public InputEvents {
 public:
  static constexpr std::int32_t kPixelsPerWheelNotch = 100;

  explicit WaylandInputEvents(asio::io_context& main) : main_(main) {}

  std::optional<InputEvent> createKeyboardEvent(std::uint16_t keyCode, bool down) override {
    return keyboardEvent(keyCode, down);
  }
  std::optional<InputEvent> createMouseEvent(EventType type, Point location, MouseButton button) override {
    return mouseEvent(type, location, button);
  }
  std::optional<InputEvent> createScrollWheelEvent(ScrollUnits units, std::int32_t wheel) override {
    return scrollWheelEvent(units, wheel);
  }

  void post(const InputEvent& e) override {
    auto target = wayland::InputTargets::current();
    if (!target) return;  // nothing is cast, so there is no stream to aim at
    std::vector<Action> actions;
    switch (e.type) {
      case EventType::KeyDown:
      case EventType::KeyUp: {
        auto x = x11::xKeycodeForVirtualKey(e.keyCode);
        if (!x) return;
        const std::uint32_t code = *x - 8u;  // X numbers keys as the kernel does, plus 8
        const bool down = e.type == EventType::KeyDown;
        if (code == kKeyCapsLock && down) capsToggles_ ^= 1;
        if (isModifier(code)) {
          if (down) {
            heldModifiers_.insert(code);
          } else {
            heldModifiers_.erase(code);
          }
          actions.push_back(Key{code, down});
        } else if (down) {
          withModifiers(e.flags, actions, Key{code, down});
        } else {
          actions.push_back(Key{code, down});
        }
        break;
      }
      case EventType::MouseMoved:
      case EventType::LeftMouseDragged:
      case EventType::RightMouseDragged:
      case EventType::OtherMouseDragged:
        // Another channel's cast may show the monitor the pointer goes to.
        target = pointerTargetAt(e.location, target);
        actions.push_back(motionTo(*target, e.location));
        break;
      case EventType::LeftMouseDown:
      case EventType::LeftMouseUp:
      case EventType::RightMouseDown:
      case EventType::RightMouseUp:
      case EventType::OtherMouseDown:
      case EventType::OtherMouseUp: {
        // A button event happens where it says.
        target = pointerTargetAt(e.location, target);
        actions.push_back(motionTo(*target, e.location));
        const bool down = e.type == EventType::LeftMouseDown || e.type == EventType::RightMouseDown ||
                          e.type == EventType::OtherMouseDown;
        const std::int32_t code = e.button == MouseButton::Left     ? kButtonLeft
                                  : e.button == MouseButton::Center ? kButtonMiddle
                                                                    : kButtonRight;
        withModifiers(e.flags, actions, Button{code, down});
        break;
      }
      case EventType::ScrollWheel: {
        // Where the pointer was sent last.
        if (auto last = lastPointerTarget_.lock()) target = last;
        const std::int32_t notches = e.units == ScrollUnits::Line ? e.wheel : e.wheel / kPixelsPerWheelNotch;
        // The agent's positive wheel scrolls up; the compositor's steps go down.
        if (notches != 0) withModifiers(e.flags, actions, Wheel{-notches});
        break;
      }
      default:
        return;
    }
    dispatch(target, std::move(actions));
  }

  std::int32_t pixelsPerWheelNotch() const override { return kPixelsPerWheelNotch; }

  // A Caps Lock that remote presses toggled an odd number of times is
  // toggled back.
  void restoreAfterRemoteInput() override {
    if (!capsToggles_) return;
    capsToggles_ = 0;
    dispatch(wayland::InputTargets::current(), {Key{kKeyCapsLock, true}, Key{kKeyCapsLock, false}});
  }

  std::unique_ptr<EventTap> createEventTap(std::uint64_t /*eventMask*/, TapCallback /*callback*/) override {
    return nullptr;
  }
  std::unique_ptr<RunLoopSource> addToMainLoop(EventTap& /*tap*/) override { return nullptr; }

 private:
  static Motion motionTo(const wayland::InputTarget& target, Point p) {
    const int w = target.streamWidth, h = target.streamHeight;
    const double sw = w > 0 ? w : target.width, sh = h > 0 ? h : target.height;
    double x = target.width > 0 ? (p.x - target.originX) * sw / target.width : 0;
    double y = target.height > 0 ? (p.y - target.originY) * sh / target.height : 0;
    if (!std::isfinite(x)) x = 0;
    if (!std::isfinite(y)) y = 0;
    return {std::clamp(x, 0.0, std::max(0.0, sw - 1)), std::clamp(y, 0.0, std::max(0.0, sh - 1))};
  }

  // The cast that shows `p` (else `newest`), remembered for the wheel.
  std::shared_ptr<wayland::InputTarget> pointerTargetAt(Point p, std::shared_ptr<wayland::InputTarget> newest) {
    auto target = wayland::InputTargets::at(p.x, p.y);
    if (!target) target = std::move(newest);
    lastPointerTarget_ = target;
    return target;
  }

  // `action` with the modifiers `flags` names, and only those of ours.
  void withModifiers(std::uint64_t flags, std::vector<Action>& actions, const Action& action) const {
    std::vector<Action> after;
    for (const ModifierGroup& g : kModifierGroups) {
      const bool wanted = (flags & g.flag) != 0;
      const bool left = heldModifiers_.contains(g.left), right = heldModifiers_.contains(g.right);
      if (wanted && !left && !right) {
        actions.push_back(Key{g.left, true});
        after.push_back(Key{g.left, false});
      } else if (!wanted) {
        for (std::uint32_t code : {g.left, g.right}) {
          if (!heldModifiers_.contains(code)) continue;
          actions.push_back(Key{code, false});
          after.push_back(Key{code, true});
        }
      }
    }
    actions.push_back(action);
    actions.insert(actions.end(), after.rbegin(), after.rend());
  }

  void dispatch(const std::shared_ptr<wayland::InputTarget>& target, std::vector<Action> actions) {
    if (!target) return;
    // A view-only portal cast has no devices: its input is dropped, as input
    // without control is.
    if (!target->session.takesInput) return;
    if (target->devicesReady) {
      for (const Action& a : actions) send(*target, a);
      return;
    }
    auto [settling, fresh] = settling_.try_emplace(target.get());
    if (fresh) {
      // A new session: make its devices, then give the compositor a moment.
      // Each session settles on its own: input for another cast meanwhile
      // (another channel's) neither ends this wait nor drops what it holds.
      const int w = target->streamWidth, h = target->streamHeight;
      const Motion here = target->pointerKnown ? Motion{static_cast<double>(target->pointerX),
                                                        static_cast<double>(target->pointerY)}
                                               : Motion{w > 0 ? w / 2.0 : target->width / 2,
                                                        h > 0 ? h / 2.0 : target->height / 2};
      send(*target, here);
      send(*target, Key{kKeyLeftShift, true});
      send(*target, Key{kKeyLeftShift, false});
      Settling& s = settling->second;
      s.target = target;
      s.timer = std::make_unique<asio::steady_timer>(main_, kDeviceSettle);
      s.timer->async_wait([this, key = target.get()](const asio::error_code& error) {
        if (error) return;
        auto found = settling_.find(key);
        if (found == settling_.end()) return;
        Settling done = std::move(found->second);
        settling_.erase(found);
        done.target->devicesReady = true;
        for (const Action& a : done.held) send(*done.target, a);
      });
    }
    settling->second.held.insert(settling->second.held.end(), actions.begin(), actions.end());
  }

  struct Settling {
    std::shared_ptr<wayland::InputTarget> target;  // kept until its devices are there
    std::unique_ptr<asio::steady_timer> timer;
    std::vector<Action> held;
  };

  asio::io_context& main_;
  std::map<const wayland::InputTarget*, Settling> settling_;
  std::set<std::uint32_t> heldModifiers_;  // evdev codes of the modifier keys we hold down
  std::weak_ptr<wayland::InputTarget> lastPointerTarget_;
  int capsToggles_ = 0;
};

}  // namespace

std::unique_ptr<InputEvents> wayland::makeInputEvents(asio::io_context& main) {
  return std::make_unique<WaylandInputEvents>(main);
}

}  // namespace corvane::platform
