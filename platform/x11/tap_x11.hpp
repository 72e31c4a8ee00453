#pragma once
// The local input tap on X, through XInput 2 on a connection of its own that
// the main loop serves.
//
// X has no per-event verdict for other clients' input, so the tap works with
// grabs:
//   * a passive synchronous grab of the Escape key with any modifiers on the
//     master keyboards holds back every Escape going down: the callback sees
//     it, and it is replayed to the applications unless the callback swallows
//     it (the local hot-key);
//   * while local input is to be swallowed, an active grab of every local
//     slave device (each keyboard and pointer that is not an XTEST device),
//     and of every one plugged in meanwhile, takes them from the
//     applications; their events go to the callback, and nowhere else.
// Input the agent posts comes from the XTEST slave devices, which are never
// grabbed; its events reach the callback (only Escape, through the passive
// grab) with the tag of the agent's latest post. Everything from another
// slave is local and carries 0.
//
// The server releases every grab of a client whose connection ends, however
// the process ends, so a dead agent never keeps the local user out.

#include "platform/input_events.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace corvane::platform::x11 {

// The tag of the agent's latest posted event, written by the poster and read
// by the taps (main loop both).
using PostedTag = std::shared_ptr<std::atomic<std::int64_t>>;

// Null when the server lacks XInput 2.2, the connection fails, or the Escape
// grab is refused (another client holds it). The callback sees keyboard,
// pointer and wheel events whatever `eventMask` holds: a grab takes a device
// whole.
std::unique_ptr<EventTap> makeLocalInputTap(asio::io_context& main, TapCallback callback, PostedTag postedTag);
// The tap's place on the main loop: while it is removed (or gone) the
// callback hears nothing and every held-back Escape is delivered as usual.
// `tap` must come from makeLocalInputTap; the source only shares a flag with
// it, so either may go first.
std::unique_ptr<RunLoopSource> makeLocalInputTapSource(EventTap& tap);

// The modifier flags (event_flags) of an X modifier mask: Shift, Control,
// Mod1 (Alt, the Option key) and Mod4 (Super, the Command key). Lock (Caps
// Lock) and Mod2 (Num Lock) have no flag and change nothing.
std::uint64_t flagsForModifierMask(std::uint32_t xModifiers);

// An XInput 2 device event as the tap's callback sees it, or none for an
// event it does not present (the release of a wheel button). `xButtonsHeld`
// is bit N for X button N held; `flags` are already event_flags.
struct XiInput {
  std::uint16_t xiType = 0;  // XCB_INPUT_KEY_PRESS ... XCB_INPUT_MOTION
  std::uint32_t detail = 0;  // key code or button
  double rootX = 0, rootY = 0;
  std::uint32_t xButtonsHeld = 0;
  std::uint64_t flags = 0;
  bool modifierKey = false;  // the key is bound to a modifier
  std::int64_t userData = 0;
};
std::optional<InputEvent> translateXiInput(const XiInput& in);

}  // namespace corvane::platform::x11
