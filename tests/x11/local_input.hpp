#pragma once
// Input that the X server takes for the person at the machine: events of the
// server's own keyboard and pointer devices ("Xvfb keyboard", "Xvfb mouse"),
// not of the XTEST devices the agent posts through. XTEST can post on behalf
// of a named device when the event is an XInput device event, which is what
// this does.

#include "platform/x11/connection_x11.hpp"

#include <cstdint>
#include <string>

namespace corvane::testing {

class LocalInput {
 public:
  LocalInput();
  // Both devices found and the extensions present.
  bool usable() const { return keyboard_ != 0 && pointer_ != 0 && xiBase_ != 0; }
  std::uint8_t keyboardId() const { return keyboard_; }
  std::uint8_t pointerId() const { return pointer_; }

  // X key codes (evdev numbering: Escape 9, Shift_L 50, Control_L 37,
  // Super_L 133, Alt_L 64, Caps_Lock 66, a 38).
  void key(std::uint8_t keycode, bool down);
  void tap(std::uint8_t keycode) {
    key(keycode, true);
    key(keycode, false);
  }
  // X buttons 1..7 (4 and 5 are the vertical wheel).
  void button(std::uint8_t button, bool down);
  // Absolute, in root coordinates.
  void moveTo(int x, int y);
  // Waits until the server has handled everything sent.
  void sync();
  platform::x11::Connection& conn() { return conn_; }

 private:
  void send(const std::uint8_t* events, std::size_t count);

  platform::x11::Connection conn_;
  std::uint8_t xiBase_ = 0;
  std::uint8_t keyboard_ = 0;
  std::uint8_t pointer_ = 0;
};

// X key codes of the evdev keymap, for the tests.
namespace xkey {
inline constexpr std::uint8_t kEscape = 9;
inline constexpr std::uint8_t kA = 38;
inline constexpr std::uint8_t kShiftL = 50;
inline constexpr std::uint8_t kShiftR = 62;
inline constexpr std::uint8_t kControlL = 37;
inline constexpr std::uint8_t kAltL = 64;
inline constexpr std::uint8_t kSuperL = 133;
inline constexpr std::uint8_t kCapsLock = 66;
inline constexpr std::uint8_t kNumLock = 77;
}  // namespace xkey

}  // namespace corvane::testing
