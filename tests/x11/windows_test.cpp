// The window list and the focused window, on a server without a window
// manager (the X resource extension names the owners).

#include "platform/x11/windows_x11.hpp"
#include "tests/x11/test_window.hpp"
#include "tests/x11/xvfb.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace corvane {
namespace {

TEST(X11Windows, ListsTopLevelWindowsFrontToBackWithOwnerAndBounds) {
  testing::Xvfb xvfb(3200, 1200, testing::twoMonitors());
  testing::TestClient client;
  auto back = client.createWindow(10, 20, 300, 200, 0xff0000, false);
  auto front = client.createWindow(50, 60, 100, 80, 0x00ff00, false);
  auto popup = client.createWindow(70, 80, 30, 30, 0x0000ff, true);
  platform::x11::Connection conn;
  auto windows = platform::x11::topLevelWindows(conn, true);
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[0].id, popup);
  EXPECT_NE(windows[0].layer, 0);
  EXPECT_EQ(windows[1].id, front);
  EXPECT_EQ(windows[1].layer, 0);
  EXPECT_EQ(windows[2].id, back);
  EXPECT_EQ(windows[2].pid, getpid());
  EXPECT_EQ(windows[2].bounds.x, 10);
  EXPECT_EQ(windows[2].bounds.y, 20);
  EXPECT_EQ(windows[2].bounds.width, 300u);
  EXPECT_EQ(windows[2].bounds.height, 200u);
}

TEST(X11Windows, WithoutAWindowManagerTheFocusedWindowIsActive) {
  testing::Xvfb xvfb(3200, 1200, testing::twoMonitors());
  testing::TestClient client;
  platform::x11::Connection conn;
  EXPECT_FALSE(platform::x11::activeWindow(conn));
  auto window = client.createWindow(10, 20, 300, 200, 0xff0000, false);
  client.focus(window);
  EXPECT_EQ(platform::x11::activeWindow(conn), window);
  EXPECT_EQ(platform::x11::windowPid(conn, window), getpid());
}

}  // namespace
}  // namespace corvane
