#include "platform/x11/injector_x11.hpp"

#include "platform/x11/keycodes_x11.hpp"

#include <xcb/xtest.h>

#include <algorithm>

namespace corvane::platform::x11 {

Injector::Injector() = default;

bool Injector::usable() {
  std::lock_guard lock(mutex_);
  if (!conn_.ok()) return false;
  if (xtest_ < 0) {
    xtest_ = 0;
    if (conn_.hasExtension(&xcb_test_id)) {
      Reply<xcb_test_get_version_reply_t> version(
          xcb_test_get_version_reply(conn_.get(), xcb_test_get_version(conn_.get(), 2, 2), nullptr));
      xtest_ = version ? 1 : 0;
    }
  }
  return xtest_ == 1;
}

bool Injector::fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
  if (!conn_.ok()) return false;
  xcb_test_fake_input(conn_.get(), type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? conn_.root() : XCB_NONE,
                      x, y, 0);
  return true;
}

bool Injector::key(std::uint16_t virtualKey, bool down) {
  auto keycode = xKeycodeForVirtualKey(virtualKey);
  if (!keycode || !usable()) return false;
  std::lock_guard lock(mutex_);
  bool ok = fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *keycode);
  return ok && xcb_flush(conn_.get()) > 0;
}

bool Injector::moveTo(std::int32_t x, std::int32_t y) {
  if (!usable()) return false;
  std::lock_guard lock(mutex_);
  const auto cx = static_cast<std::int16_t>(std::clamp<std::int32_t>(x, INT16_MIN, INT16_MAX));
  const auto cy = static_cast<std::int16_t>(std::clamp<std::int32_t>(y, INT16_MIN, INT16_MAX));
  bool ok = fake(XCB_MOTION_NOTIFY, 0, cx, cy);
  return ok && xcb_flush(conn_.get()) > 0;
}

bool Injector::button(int w3cButton, bool down) {
  if (w3cButton < 0 || w3cButton > 2 || !usable()) return false;
  std::lock_guard lock(mutex_);
  bool ok = fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<std::uint8_t>(w3cButton + 1));
  return ok && xcb_flush(conn_.get()) > 0;
}

bool Injector::wheel(std::int64_t pixels) {
  if (!usable()) return false;
  std::lock_guard lock(mutex_);
  wheelRemainder_ += pixels;
  const std::int64_t clicks = wheelRemainder_ / kPixelsPerWheelClick;
  wheelRemainder_ -= clicks * kPixelsPerWheelClick;
  const std::uint8_t detail = clicks > 0 ? 4 : 5;
  for (std::int64_t i = 0; i < (clicks > 0 ? clicks : -clicks); ++i) {
    if (!fake(XCB_BUTTON_PRESS, detail) || !fake(XCB_BUTTON_RELEASE, detail)) return false;
  }
  return xcb_flush(conn_.get()) > 0;
}

}  // namespace corvane::platform::x11
