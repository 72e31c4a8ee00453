#pragma once
// Virtual key codes of the key name table (Mac keyboard positions) to X key
// codes. X servers with the evdev keymap (Xorg, Xvfb, Xwayland) number keys as
// the kernel does plus 8, so the mapping goes by physical position: the key
// that sits where the Mac's "A" sits is pressed, whatever layout is loaded,
// exactly as the host's position-based key names mean.

#include <cstdint>
#include <optional>

namespace corvane::platform::x11 {

std::optional<std::uint8_t> xKeycodeForVirtualKey(std::uint16_t virtualKey);
// The other way, for the local input tap: the virtual key at the position of
// an X key code, or none for a key the table does not have.
std::optional<std::uint16_t> virtualKeyForXKeycode(std::uint32_t keycode);

}  // namespace corvane::platform::x11
