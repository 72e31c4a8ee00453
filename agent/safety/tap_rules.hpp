#pragma once
// What the escape tap does with one event. Kept apart from the channel so the
// rules can be checked event by event; the callback only acts on the answer.

#include <cstdint>

#include "platform/input_events.hpp"

namespace corvane {

// Keyboard, pointer and wheel events of every kind the local user can make.
inline constexpr std::uint64_t kEscapeTapMask =
    platform::eventMaskBit(platform::EventType::LeftMouseDown) |
    platform::eventMaskBit(platform::EventType::LeftMouseUp) |
    platform::eventMaskBit(platform::EventType::RightMouseDown) |
    platform::eventMaskBit(platform::EventType::RightMouseUp) |
    platform::eventMaskBit(platform::EventType::MouseMoved) |
    platform::eventMaskBit(platform::EventType::LeftMouseDragged) |
    platform::eventMaskBit(platform::EventType::RightMouseDragged) |
    platform::eventMaskBit(platform::EventType::KeyDown) | platform::eventMaskBit(platform::EventType::KeyUp) |
    platform::eventMaskBit(platform::EventType::FlagsChanged) |
    platform::eventMaskBit(platform::EventType::ScrollWheel) |
    platform::eventMaskBit(platform::EventType::OtherMouseDown) |
    platform::eventMaskBit(platform::EventType::OtherMouseUp) |
    platform::eventMaskBit(platform::EventType::OtherMouseDragged);
static_assert(kEscapeTapMask == 0x0E401CFE);

inline constexpr std::uint16_t kEscapeKeyCode = 53;

enum class TapDecision {
  Pass,
  Swallow,
  HotKey,         // swallow this key-down and end every advanced mode ("error")
  TapDisabled,    // pass the pseudo-event and end every advanced mode ("warning")
};

// Shift with Control or Command (or both) and Escape going down; other flags
// (Option) do not matter.
bool isEscapeHotKey(platform::EventType type, const platform::InputEvent& event);

// In order: the system switched the tap off; the agent's own events pass; the
// local hot-key; everything else is swallowed only while blocking. Reads the
// tag, the key code and the flags and nothing else.
TapDecision decideTapEvent(platform::EventType type, const platform::InputEvent& event, bool blockLocalInput,
                           std::int64_t ownTag);

}  // namespace corvane
