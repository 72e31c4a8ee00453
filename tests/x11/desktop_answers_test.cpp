// The application in front and the window list as the frames queues get
// them: kept between frames while nothing changes, and never stale once a
// window was focused, moved, restacked, closed or retyped.

#include "platform/x11/desktop_queries_x11.hpp"
#include "tests/x11/test_window.hpp"
#include "tests/x11/xvfb.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

namespace corvane {
namespace {

using platform::x11::DesktopQueries;
using platform::x11::TopWindow;

struct Seen {
  std::optional<std::int64_t> frontmost;
  std::vector<TopWindow> windows;
  bool answered = false;
};

Seen askBoth(DesktopQueries& queries, bool onMainLoop = false) {
  Seen seen;
  seen.frontmost = queries.frontmostProcess(onMainLoop);
  auto windows = queries.onScreenWindows(onMainLoop);
  seen.answered = windows.has_value();
  if (windows) seen.windows = std::move(*windows);
  return seen;
}

const TopWindow* find(const Seen& seen, std::uint32_t id) {
  auto it = std::find_if(seen.windows.begin(), seen.windows.end(), [&](const TopWindow& w) { return w.id == id; });
  return it == seen.windows.end() ? nullptr : &*it;
}

std::vector<std::uint32_t> order(const Seen& seen) {
  std::vector<std::uint32_t> ids;
  for (const TopWindow& w : seen.windows) ids.push_back(w.id);
  return ids;
}

class Desk {
 public:
  Desk() : xvfb(1920, 1080) {}
  void set(xcb_window_t on, const char* property, xcb_atom_t type, const std::vector<std::uint32_t>& values) {
    auto& conn = client.conn();
    xcb_change_property(conn.get(), XCB_PROP_MODE_REPLACE, on, conn.atom(property), type, 32,
                        static_cast<std::uint32_t>(values.size()), values.data());
    client.sync();
  }
  // Twice: the server writes the events a change makes at the end of the
  // cycle that handled it, possibly just after the test's own answer went
  // out; by the second answer every connection has them.
  void settle() {
    client.sync();
    client.sync();
  }
  // A window manager as EWMH describes it, set by hand.
  void becomeManaged(const std::vector<std::uint32_t>& stacking, std::uint32_t active) {
    check = client.createWindow(-10, -10, 1, 1, 0, true);
    set(client.conn().root(), "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW, {check});
    set(check, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW, {check});
    set(client.conn().root(), "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW, stacking);
    set(client.conn().root(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, {active});
  }

  testing::Xvfb xvfb;
  testing::TestClient client;
  std::uint32_t check = 0;
};

struct Change {
  const char* name;
  bool managed;  // with the window manager's properties set by hand
  std::function<void(Desk&, std::uint32_t a, std::uint32_t b)> make;
  std::function<void(const Seen&, std::uint32_t a, std::uint32_t b)> expect;
};

TEST(X11DesktopAnswers, EveryChangeShowsInTheNextAnswer) {
  const std::vector<Change> changes = {
      {"focus moves to another window", false, [](Desk& d, auto, auto b) { d.client.focus(b); },
       [](const Seen& s, auto, auto) { EXPECT_EQ(s.frontmost, 4242); }},
      {"the focused window moves", false, [](Desk& d, auto a, auto) { d.client.moveWindow(a, 700, 40); },
       [](const Seen& s, auto a, auto) {
         ASSERT_NE(find(s, a), nullptr);
         EXPECT_EQ(find(s, a)->bounds.x, 700);
         EXPECT_EQ(find(s, a)->bounds.y, 40);
       }},
      {"the focused window closes", false, [](Desk& d, auto a, auto) { d.client.destroy(a); },
       [](const Seen& s, auto a, auto b) {
         EXPECT_EQ(find(s, a), nullptr);
         EXPECT_EQ(order(s), std::vector<std::uint32_t>{b});
         EXPECT_FALSE(s.frontmost);  // the focus went back to the root
       }},
      {"the lower window is raised", false,
       [](Desk& d, auto, auto b) {
         const std::uint32_t above = XCB_STACK_MODE_ABOVE;
         xcb_configure_window(d.client.conn().get(), b, XCB_CONFIG_WINDOW_STACK_MODE, &above);
         d.client.sync();
       },
       [](const Seen& s, auto a, auto b) { EXPECT_EQ(order(s), (std::vector<std::uint32_t>{b, a})); }},
      {"a window is unmapped", false,
       [](Desk& d, auto, auto b) {
         xcb_unmap_window(d.client.conn().get(), b);
         d.client.sync();
       },
       [](const Seen& s, auto, auto b) { EXPECT_EQ(find(s, b), nullptr); }},
      {"a window names another owner", false,
       [](Desk& d, auto a, auto) { d.set(a, "_NET_WM_PID", XCB_ATOM_CARDINAL, {777}); },
       [](const Seen& s, auto a, auto) {
         EXPECT_EQ(s.frontmost, 777);
         ASSERT_NE(find(s, a), nullptr);
         EXPECT_EQ(find(s, a)->pid, 777);
       }},
      {"a window becomes a dock", false,
       [](Desk& d, auto, auto b) {
         d.set(b, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, {d.client.conn().atom("_NET_WM_WINDOW_TYPE_DOCK")});
       },
       [](const Seen& s, auto, auto b) {
         ASSERT_NE(find(s, b), nullptr);
         EXPECT_NE(find(s, b)->layer, 0);
       }},
      {"the manager activates another window", true,
       [](Desk& d, auto a, auto) { d.set(d.client.conn().root(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, {a}); },
       [](const Seen& s, auto, auto) { EXPECT_EQ(s.frontmost, getpid()); }},
      {"the manager restacks", true,
       [](Desk& d, auto a, auto b) {
         d.set(d.client.conn().root(), "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW, {a, b});
       },
       [](const Seen& s, auto a, auto b) { EXPECT_EQ(order(s), (std::vector<std::uint32_t>{b, a})); }},
      {"the manager draws a frame", true,
       [](Desk& d, auto a, auto) { d.set(a, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL, {2, 3, 24, 4}); },
       [](const Seen& s, auto a, auto) {
         ASSERT_NE(find(s, a), nullptr);
         EXPECT_EQ(find(s, a)->bounds.x, 8);
         EXPECT_EQ(find(s, a)->bounds.y, -4);
         EXPECT_EQ(find(s, a)->bounds.width, 305u);
       }},
      {"the manager goes away", true, [](Desk& d, auto, auto) { d.client.destroy(d.check); },
       // The input focus decides again.
       [](const Seen& s, auto, auto) { EXPECT_EQ(s.frontmost, getpid()); }},
      {"a new window opens", false, [](Desk& d, auto, auto) { d.client.createWindow(900, 900, 50, 50, 0xff, false); },
       [](const Seen& s, auto, auto) { EXPECT_EQ(s.windows.size(), 3u); }},
  };
  for (const bool onMainLoop : {false, true}) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(change.name) + (onMainLoop ? ", asked on the main loop" : ""));
      Desk desk;
      ASSERT_TRUE(desk.xvfb.running());
      const auto a = desk.client.createWindow(10, 20, 300, 200, 0xff0000, false);
      const auto b = desk.client.createWindow(400, 300, 200, 100, 0x00ff00, false);
      desk.set(b, "_NET_WM_PID", XCB_ATOM_CARDINAL, {4242});
      desk.client.focus(a);
      // Stacked b over a without a manager; the manager lists a on top and
      // calls b active while a has the input focus.
      if (change.managed) desk.becomeManaged({b, a}, b);
      DesktopQueries queries;
      // The frames queues' questions fill what is kept, with everything
      // listened to by the second round.
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(askBoth(queries).answered);
      const auto before = askBoth(queries);
      EXPECT_EQ(before.frontmost, change.managed ? 4242 : getpid());
      EXPECT_EQ(before.windows.size(), 2u);
      change.make(desk, a, b);
      desk.settle();
      const Seen after = askBoth(queries, onMainLoop);
      ASSERT_TRUE(after.answered);
      change.expect(after, a, b);
    }
  }
}

// One focused window, and the frames queues' answers kept for a minute
// once the first rounds of questions have filled them.
struct KeptDesk {
  bool start() {
    if (!desk.xvfb.running()) return false;
    a = desk.client.createWindow(10, 20, 300, 200, 0xff0000, false);
    desk.client.focus(a);
    for (int i = 0; i < 3; ++i) askBoth(queries);
    asked = queries.refreshes();
    return true;
  }

  Desk desk;
  DesktopQueries queries{std::chrono::minutes(1)};
  std::uint32_t a = 0;
  std::uint64_t asked = 0;  // the questions asked of the server by then
};

TEST(X11DesktopAnswers, AStillDesktopIsAnsweredFromWhatWasKept) {
  KeptDesk kept;
  ASSERT_TRUE(kept.start());
  auto& [desk, queries, a, asked] = kept;
  // Properties the answers are not read from change all the time (a
  // window's user time with every key); they keep what is kept.
  desk.set(a, "_NET_WM_USER_TIME", XCB_ATOM_CARDINAL, {12345});
  desk.settle();
  for (int i = 0; i < 20; ++i) {
    const Seen seen = askBoth(queries, i % 2 == 0);
    EXPECT_EQ(seen.frontmost, getpid());
    EXPECT_EQ(order(seen), std::vector<std::uint32_t>{a});
  }
  EXPECT_EQ(queries.refreshes(), asked);
  // A change is asked about once, then kept again.
  desk.client.moveWindow(a, 50, 50);
  desk.settle();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(askBoth(queries).windows.at(0).bounds.x, 50);
  EXPECT_EQ(queries.refreshes(), asked + 1);
}

TEST(X11DesktopAnswers, WhatIsHeardWhileNobodyAsksIsReadAndStillCounts) {
  // No stream, so no questions: the events are read all the same, and a
  // change among them still drops what was kept.
  KeptDesk kept;
  ASSERT_TRUE(kept.start());
  auto& [desk, queries, a, asked] = kept;
  for (std::uint32_t t = 0; t < 200; ++t) desk.set(a, "_NET_WM_USER_TIME", XCB_ATOM_CARDINAL, {t});
  desk.settle();
  EXPECT_GE(queries.readPendingChanges(), 200u);
  EXPECT_EQ(queries.readPendingChanges(), 0u);
  EXPECT_EQ(askBoth(queries).windows.at(0).bounds.x, 10);
  EXPECT_EQ(queries.refreshes(), asked) << "typing changes nothing that is kept";

  desk.client.moveWindow(a, 50, 50);
  desk.settle();
  EXPECT_GE(queries.readPendingChanges(), 1u);
  EXPECT_EQ(askBoth(queries).windows.at(0).bounds.x, 50);
  EXPECT_EQ(queries.refreshes(), asked + 1);
}

TEST(X11DesktopAnswers, KeptAnswersAreAskedAgainOnceTheyAreOld) {
  Desk desk;
  ASSERT_TRUE(desk.xvfb.running());
  desk.client.createWindow(10, 20, 300, 200, 0xff0000, false);
  DesktopQueries queries(std::chrono::milliseconds(100));
  for (int i = 0; i < 3; ++i) askBoth(queries);
  const auto asked = queries.refreshes();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  askBoth(queries);
  EXPECT_EQ(queries.refreshes(), asked + 1);
  // The main loop never asks anew over the frames queues' connection: old
  // answers send it to its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(askBoth(queries, true).windows.size(), 1u);
  EXPECT_EQ(queries.refreshes(), asked + 1);
}

TEST(X11DesktopAnswers, AServerThatCameBackIsListenedToAfresh) {
  auto desk = std::make_unique<Desk>();
  ASSERT_TRUE(desk->xvfb.running());
  DesktopQueries queries;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(askBoth(queries).answered);
  ASSERT_TRUE(desk->xvfb.restart());
  testing::TestClient client;
  const auto w = client.createWindow(10, 20, 300, 200, 0xff0000, false);
  client.focus(w);
  // The first answers may be lost with the old connection; within a few
  // questions the new server's window is there and focused.
  Seen seen;
  for (int i = 0; i < 50 && order(seen) != std::vector<std::uint32_t>{w}; ++i) {
    seen = askBoth(queries);
    if (!seen.answered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(order(seen), std::vector<std::uint32_t>{w});
  EXPECT_EQ(seen.frontmost, getpid());
  // Then a move on the new server shows at once.
  client.moveWindow(w, 99, 20);
  client.sync();
  client.sync();
  seen = askBoth(queries);
  ASSERT_EQ(seen.windows.size(), 1u);
  EXPECT_EQ(seen.windows[0].bounds.x, 99);
}

}  // namespace
}  // namespace corvane
