#include "platform/x11/injector_x11.hpp"

#include "platform/x11/keycodes_x11.hpp"

#include <xcb/xtest.h>

#include <algorithm>

namespace corvane::platform::x11 {

Injector::Injector() = default;

std::shared_ptr<Connection> Injector::connection() {
  auto conn = slot_.get();
  if (!conn) return nullptr;
  if (conn != xtestOn_) {
    xtestOn_ = conn;
    xtest_ = conn->hasExtension(&xcb_test_id) &&
             conn->reply<xcb_test_get_version_reply_t>(xcb_test_get_version(conn->get(), 2, 2)) != nullptr;
  }
  // A server that stopped reading has a full socket: a request queued now
  // could hold the caller inside xcb.
  if (!xtest_ || !conn->writable()) return nullptr;
  return conn;
}

bool Injector::usable() {
  std::lock_guard lock(mutex_);
  return connection() != nullptr;
}

void Injector::fake(Connection& conn, std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
  xcb_test_fake_input(conn.get(), type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? conn.root() : XCB_NONE,
                      x, y, 0);
}

bool Injector::key(std::uint16_t virtualKey, bool down) {
  auto keycode = xKeycodeForVirtualKey(virtualKey);
  if (!keycode) return false;
  std::lock_guard lock(mutex_);
  auto conn = connection();
  if (!conn) return false;
  fake(*conn, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *keycode);
  return conn->flush();
}

bool Injector::moveTo(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mutex_);
  auto conn = connection();
  if (!conn) return false;
  const auto cx = static_cast<std::int16_t>(std::clamp<std::int32_t>(x, INT16_MIN, INT16_MAX));
  const auto cy = static_cast<std::int16_t>(std::clamp<std::int32_t>(y, INT16_MIN, INT16_MAX));
  fake(*conn, XCB_MOTION_NOTIFY, 0, cx, cy);
  return conn->flush();
}

bool Injector::button(int w3cButton, bool down) {
  if (w3cButton < 0 || w3cButton > 2) return false;
  std::lock_guard lock(mutex_);
  auto conn = connection();
  if (!conn) return false;
  fake(*conn, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<std::uint8_t>(w3cButton + 1));
  return conn->flush();
}

bool Injector::wheel(std::int64_t pixels) {
  std::lock_guard lock(mutex_);
  auto conn = connection();
  if (!conn) return false;
  wheelRemainder_ += pixels;
  const std::int64_t clicks = wheelRemainder_ / kPixelsPerWheelClick;
  wheelRemainder_ -= clicks * kPixelsPerWheelClick;
  const std::uint8_t detail = clicks > 0 ? 4 : 5;
  for (std::int64_t i = 0; i < (clicks > 0 ? clicks : -clicks); ++i) {
    fake(*conn, XCB_BUTTON_PRESS, detail);
    fake(*conn, XCB_BUTTON_RELEASE, detail);
  }
  return conn->flush();
}

}  // namespace corvane::platform::x11
