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

namespace corvane {
namespace {

// What an EWMH window manager publishes, set by hand: the check window, the
// active window, the stacking list, frame extents and owner pids.
class FakeWindowManager {
 public:
  explicit FakeWindowManager(testing::TestClient& client) : client_(client) {
    check_ = client.createWindow(-10, -10, 1, 1, 0, true);
    setWindows(client.conn().root(), "_NET_SUPPORTING_WM_CHECK", {check_});
    setWindows(check_, "_NET_SUPPORTING_WM_CHECK", {check_});
  }
  void setWindows(xcb_window_t on, const char* property, const std::vector<std::uint32_t>& values) {
    set(on, property, XCB_ATOM_WINDOW, values);
  }
  void set(xcb_window_t on, const char* property, xcb_atom_t type, const std::vector<std::uint32_t>& values) {
    auto& conn = client_.conn();
    xcb_change_property(conn.get(), XCB_PROP_MODE_REPLACE, on, conn.atom(property), type, 32,
                        static_cast<std::uint32_t>(values.size()), values.data());
    client_.sync();
  }

 private:
  testing::TestClient& client_;
  std::uint32_t check_ = 0;
};

TEST(X11Windows, WithAWindowManagerTheActiveWindowAndStackingListAreItsOwn) {
  testing::Xvfb xvfb(3200, 1200, testing::twoMonitors());
  testing::TestClient client;
  FakeWindowManager wm(client);
  auto lower = client.createWindow(10, 20, 300, 200, 0xff0000, false);
  auto upper = client.createWindow(400, 300, 200, 100, 0x00ff00, false);
  auto dock = client.createWindow(0, 1000, 1920, 80, 0x0000ff, false);
  auto& conn = client.conn();
  wm.set(upper, "_NET_WM_PID", XCB_ATOM_CARDINAL, {4242});
  wm.set(upper, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL, {2, 3, 24, 4});  // left, right, top, bottom
  wm.set(upper, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, {conn.atom("_NET_WM_WINDOW_TYPE_DIALOG")});
  wm.set(dock, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, {conn.atom("_NET_WM_WINDOW_TYPE_DOCK")});
  // Bottom to top, as window managers list it; the active window need not
  // be the one with the input focus.
  wm.setWindows(conn.root(), "_NET_CLIENT_LIST_STACKING", {lower, upper, dock});
  wm.setWindows(conn.root(), "_NET_ACTIVE_WINDOW", {upper});
  client.focus(lower);

  platform::x11::Connection query;
  EXPECT_TRUE(platform::x11::hasWindowManager(query));
  EXPECT_EQ(platform::x11::activeWindow(query), upper);
  EXPECT_EQ(platform::x11::windowPid(query, upper), 4242);
  auto windows = platform::x11::topLevelWindows(query, true);
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[0].id, dock);
  EXPECT_NE(windows[0].layer, 0);
  EXPECT_EQ(windows[1].id, upper);
  EXPECT_EQ(windows[1].layer, 0);
  EXPECT_EQ(windows[1].pid, 4242);
  // The frame is part of the window.
  EXPECT_EQ(windows[1].bounds.x, 398);
  EXPECT_EQ(windows[1].bounds.y, 276);
  EXPECT_EQ(windows[1].bounds.width, 205u);
  EXPECT_EQ(windows[1].bounds.height, 128u);
  EXPECT_EQ(windows[2].id, lower);
  EXPECT_EQ(windows[2].pid, getpid());  // no _NET_WM_PID: the X resource extension knows
}

}  // namespace
}  // namespace corvane
