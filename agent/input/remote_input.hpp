#pragma once
// Remote "key", "wheel" and "pointer" commands as values, and the rules that
// turn them into events: pointer mapping, event types, modifier flags.

#include <cstdint>
#include <set>
#include <variant>

#include "agent/input/key_table.hpp"
#include "agent/protocol.hpp"
#include "platform/input_events.hpp"

namespace corvane {

// Written into the user-data field of every event the agent injects, so the
// agent's own tap can tell injected input from the local user's.
inline constexpr std::int64_t remoteEventTag = 0x436F7276616E65;  // "Corvane"

struct KeyCommand {
  std::uint16_t code = 0;
  bool down = false;
};

struct WheelCommand {
  std::int32_t delta = 0;  // host convention: the opposite sign of the wheel value
};

enum class PointerAction { Move, Down, Up };

struct PointerCommand {
  double x = 0;  // fraction of the streamed display, 0..1
  double y = 0;
  int button = 0;  // host numbering: 0 left, 1 middle, 2 right
  PointerAction action = PointerAction::Move;
};

// Nothing (std::monostate) when the command is not a usable input command:
// another type, a member missing or of another JSON type, a value outside
// its range. Out-of-range values are never clamped.
using InputCommand = std::variant<std::monostate, KeyCommand, WheelCommand, PointerCommand>;
InputCommand readInputCommand(const Packet& command, const KeyTable& keys);

inline constexpr std::int64_t kMaxWheelDelta = 1200;

// The point a fraction lands on: 0 is the first and 1 the last point of each
// axis, never one past it; an axis narrower than one point collapses to its
// origin.
platform::Point mapPointer(double x, double y, double minX, double minY, double width, double height);

// Host button number (0, 1, 2) to the mouse-button argument of its events.
platform::MouseButton mouseButtonOf(int button);
platform::EventType buttonDownType(int button);
platform::EventType buttonUpType(int button);

// The event type of a pointer command, from the held buttons after the
// command's own update: a move with the left button held is a left drag,
// otherwise with the right one a right drag; a middle button alone drags
// nothing.
platform::EventType pointerEventType(PointerAction action, int button, const std::set<int>& heldButtons);

// Modifier flags from the held key codes: Command, Shift, Option, Control of
// either side. Caps Lock and every other key set no flag.
std::uint64_t modifierFlags(const std::set<std::uint16_t>& heldKeys);

// Wheel values turned into whole notches on a system that scrolls only by
// notches, per channel. The part below a notch is carried to the next value in
// the same direction, so slow scrolling still scrolls; a value in the other
// direction starts afresh, so a notch one way is never eaten by what was left
// over the other way, and every value of at least one notch makes one.
struct WheelNotches {
  std::int32_t remainder = 0;  // platform sign, |remainder| < one notch
  // Whole notches for `wheel` (platform sign), `pixelsPerNotch` > 0.
  std::int32_t add(std::int32_t wheel, std::int32_t pixelsPerNotch);
  void reset() { remainder = 0; }
};

// Tags `event` as the agent's own and posts it like hardware input. Leaves its
// flags alone. With no event (the system could not make one) it does nothing.
void postRemote(platform::InputEvents& events, std::optional<platform::InputEvent> event);

}  // namespace corvane
