#pragma once
// A plain X client for the tests: windows of one colour at known places, and
// the input events the server sends them.

#include "platform/x11/connection_x11.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace corvane::testing {

class TestClient {
 public:
  TestClient();
  platform::x11::Connection& conn() { return conn_; }

  // A mapped top-level window filled with `rgb` (0xRRGGBB), listening to
  // keys, buttons and motion. Override-redirect keeps it exactly where asked
  // even if a window manager runs.
  std::uint32_t createWindow(int x, int y, int width, int height, std::uint32_t rgb, bool overrideRedirect = true);
  void fill(std::uint32_t window, std::uint32_t rgb);
  void moveWindow(std::uint32_t window, int x, int y);
  void focus(std::uint32_t window);
  void destroy(std::uint32_t window);
  // Waits until the server has handled everything sent so far.
  void sync();
  // What the screen shows in the rectangle, as 0xRRGGBB row by row; empty
  // when the server does not answer.
  std::vector<std::uint32_t> screenPixels(int x, int y, int width, int height);
  // A click of the first button at a root position, through XTEST.
  void click(int x, int y);

  // The next event for which `match` is true, within `timeout`; others are
  // dropped. Null on timeout.
  using Event = std::unique_ptr<xcb_generic_event_t, platform::x11::FreeDeleter>;
  Event waitFor(const std::function<bool(const xcb_generic_event_t&)>& match,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

 private:
  platform::x11::Connection conn_;
};

}  // namespace corvane::testing
