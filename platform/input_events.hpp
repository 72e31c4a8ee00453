#pragma once
// Synthetic input and the local-input tap.
//
// Events are plain values: the agent asks the service to create one (the
// system may refuse), sets its flags and tag, and posts it. Posted events enter
// the system like hardware input and reach every tap, tag unchanged, so a tap
// can tell the agent's own events from the local user's.
//
// Threads: every call is made on the main loop. Tap callbacks run on the main
// loop too, never inside a call to this service.
//
// A backend whose system cannot carry `userData` through (X, where synthetic
// events come from the XTEST device) recognises its own posted events another
// way and hands them to taps with the `userData` they were posted with; local
// input always arrives with 0.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <asio/io_context.hpp>

#include "platform/screen_capture.hpp"  // Point

namespace corvane::platform {

// Numbered as the event types of the desktop's native event system, so the
// values (and the tap's event mask built from them) mean the same everywhere.
enum class EventType : std::uint32_t {
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  MouseMoved = 5,
  LeftMouseDragged = 6,
  RightMouseDragged = 7,
  KeyDown = 10,
  KeyUp = 11,
  FlagsChanged = 12,
  ScrollWheel = 22,
  OtherMouseDown = 25,
  OtherMouseUp = 26,
  OtherMouseDragged = 27,
  // Pseudo-events: the system switched the tap off. Delivered to the tap's
  // callback whatever its mask, and then the tap sees nothing more.
  TapDisabledByTimeout = 0xFFFFFFFE,
  TapDisabledByUserInput = 0xFFFFFFFF,
};

constexpr std::uint64_t eventMaskBit(EventType type) { return std::uint64_t{1} << static_cast<std::uint32_t>(type); }

// The mouse-button argument of a mouse event (not the host's button number).
enum class MouseButton : std::uint32_t { Left = 0, Right = 1, Center = 2 };

enum class ScrollUnits : std::uint32_t { Pixel = 0, Line = 1 };

// Modifier flag bits of an event.
namespace event_flags {
inline constexpr std::uint64_t kShift = 0x20000;
inline constexpr std::uint64_t kControl = 0x40000;
inline constexpr std::uint64_t kOption = 0x80000;
inline constexpr std::uint64_t kCommand = 0x100000;
}  // namespace event_flags

// One input event. Fields that do not apply to the type stay at their zero
// value. `userData` is the event-source user-data field: zero for local input,
// the poster's tag for synthetic input.
struct InputEvent {
  EventType type = EventType::MouseMoved;
  std::uint16_t keyCode = 0;            // keyboard events
  std::uint64_t flags = 0;              // modifier flags (event_flags)
  Point location{};                     // mouse events, global display points
  MouseButton button = MouseButton::Left;  // mouse events
  std::int32_t wheel = 0;               // scroll events: vertical wheel value
  ScrollUnits units = ScrollUnits::Pixel;  // scroll events
  std::int64_t userData = 0;
  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

// The events as every backend makes them: just the fields given, no flags and
// no tag. A backend's create* calls hand them out unless its system refuses.
inline InputEvent keyboardEvent(std::uint16_t keyCode, bool down) {
  InputEvent e;
  e.type = down ? EventType::KeyDown : EventType::KeyUp;
  e.keyCode = keyCode;
  return e;
}
inline InputEvent mouseEvent(EventType type, Point location, MouseButton button) {
  InputEvent e;
  e.type = type;
  e.location = location;
  e.button = button;
  return e;
}
inline InputEvent scrollWheelEvent(ScrollUnits units, std::int32_t wheel) {
  InputEvent e;
  e.type = EventType::ScrollWheel;
  e.units = units;
  e.wheel = wheel;
  return e;
}

// What a tap callback does with an event.
enum class TapVerdict { Pass, Swallow };

// Called on the main loop for every event of the mask, local and posted, in
// the order they happen, before applications see them. It must not remove its
// own tap; it may only note state and post work to the main loop.
using TapCallback = std::function<TapVerdict(EventType type, const InputEvent& event)>;

// An active tap: it may swallow what it is given. Owned by whoever created it.
// When the system switches a tap off (it kept events waiting too long, or the
// user's input did it), the callback is called once with TapDisabledByTimeout
// or TapDisabledByUserInput (the event's other fields zero) and then gets
// nothing more; enabling it again is the owner's choice. On X the same
// pseudo-events say that the tap can no longer do its job: a grab of a local
// device was refused or another client took the keyboard (user input), or
// the tap's connection to the server was lost (timeout).
class EventTap {
 public:
  // Implementations invalidate a tap that is still live when it is destroyed,
  // so a forgotten tap cannot go on swallowing input.
  virtual ~EventTap() = default;
  // Starts or pauses delivery. A tap starts disabled.
  virtual void enable(bool enabled) = 0;
  // Stops the tap for good: its callback is never called again and is
  // released before this returns. A second call does nothing.
  virtual void invalidate() = 0;
  // Whether the local user's input is to be swallowed as a whole from now on,
  // the state the callback's verdicts follow. A backend that swallows by
  // event verdict alone only notes it; one that swallows by taking the local
  // devices away from applications (X grabs them) does so here, and with it
  // off holds back only the events the hot-key can be among (Escape going
  // down), so its callback sees just those. False when the system refused
  // (the tap then swallows nothing more than with it off); switching off
  // always works, also from inside the callback.
  virtual bool setSwallowLocalInput(bool swallow) = 0;
};

// The tap's place on the main loop. Removing it (or destroying it) ends
// delivery to the tap's callback; a removed source is not added again.
class RunLoopSource {
 public:
  virtual ~RunLoopSource() = default;
  virtual void removeFromMainLoop() = 0;
};

class InputEvents {
 public:
  virtual ~InputEvents() = default;

  // Event creation. Returns nothing when the system cannot make the event
  // (nothing is then posted). The result carries no flags and no tag.
  virtual std::optional<InputEvent> createKeyboardEvent(std::uint16_t keyCode, bool down) = 0;
  virtual std::optional<InputEvent> createMouseEvent(EventType type, Point location, MouseButton button) = 0;
  // One wheel (the vertical one) with the given value.
  virtual std::optional<InputEvent> createScrollWheelEvent(ScrollUnits units, std::int32_t wheel) = 0;

  // Posts at the lowest level, where the event behaves like hardware input and
  // passes every tap with its flags and `userData` as given. Fire and forget.
  virtual void post(const InputEvent& event) = 0;

  // Pixels of a pixel scroll that make one wheel notch on a system that
  // scrolls only by whole notches; 0 when it takes pixels as they are. Where
  // it is not 0, wheel input is posted as Line events of whole notches.
  virtual std::int32_t pixelsPerWheelNotch() const = 0;

  // Remote control ended and the caller has posted the releases of what it
  // held: undo whatever lasting state its posted events changed beyond
  // that (a lock key it toggled), so the local user gets the desktop back as
  // it was. Posts nothing a tap would see when there is nothing to undo.
  virtual void restoreAfterRemoteInput() = 0;

  // Creates an active tap at the head of the session's taps for the event
  // types in `eventMask` (eventMaskBit of each). Returns null when the system
  // refuses (no accessibility trust, or no tap possible). The callback is
  // owned by the tap; it receives nothing before the tap is on the main loop
  // and enabled.
  virtual std::unique_ptr<EventTap> createEventTap(std::uint64_t eventMask, TapCallback callback) = 0;

  // Puts `tap` on the main loop. `tap` must outlive the source, or the source
  // must be removed first.
  virtual std::unique_ptr<RunLoopSource> addToMainLoop(EventTap& tap) = 0;
};

// The input service of the desktop this binary was built for; it delivers tap
// callbacks on `main`.
std::unique_ptr<InputEvents> makeSystemInputEvents(asio::io_context& main);

}  // namespace corvane::platform
