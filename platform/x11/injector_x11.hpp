#pragma once
// Posts synthetic input through XTEST. The server treats it like the core
// devices' own input: it moves the real pointer, changes the modifier state and
// reaches whichever window has the focus.
//
// X input events carry no settable modifier flags and no user data. The
// modifiers an application sees follow the modifier keys actually held down,
// which the protocol reports by itself (a held Shift key shifts the next
// letter), so the flags a caller computes are not needed here.

#include "platform/x11/connection_x11.hpp"

#include <cstdint>
#include <memory>
#include <mutex>

namespace corvane::platform::x11 {

class Injector {
 public:
  // A vertical wheel notch of a browser is 100 pixels (WheelEvent deltaY of
  // one notch in Chromium and of Firefox with pixel scrolling), and one X
  // wheel click is one notch.
  static constexpr std::int64_t kPixelsPerWheelClick = 100;

  Injector();
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  // XTEST present and the connection working.
  bool usable();

  // Every call is made on the main loop: the waits are the main loop's, and
  // a lost server is connected to again, so input works again after it was
  // restarted.

  // Every call is safe from any thread and flushes at once. False when
  // nothing could be posted.
  bool key(std::uint16_t virtualKey, bool down);
  // Absolute, in root coordinates.
  bool moveTo(std::int32_t x, std::int32_t y);
  // W3C buttons 0 (left), 1 (middle), 2 (right) -> X buttons 1, 2, 3.
  bool button(int w3cButton, bool down);
  // The platform's pixel wheel value: positive scrolls up (button 4),
  // negative down (button 5). The part below a whole click is kept and added
  // to the next call, so slow trackpad scrolling still scrolls.
  bool wheel(std::int64_t pixels);

 private:
  // The connection to post on, XTEST known to be there; null when there is
  // none. With `mutex_` held.
  std::shared_ptr<Connection> connection();
  void fake(Connection& conn, std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0);

  std::mutex mutex_;
  ConnectionSlot slot_{kMainLoopBound, kMainLoopBound};
  std::shared_ptr<Connection> xtestOn_;  // the connection xtest_ was learnt on
  bool xtest_ = false;
  std::int64_t wheelRemainder_ = 0;
};

}  // namespace corvane::platform::x11
