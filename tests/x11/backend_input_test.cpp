// Synthetic input against a real X server: where the pointer lands, and what
// a window receives for buttons, keys and the wheel.

#include "platform/x11/injector_x11.hpp"
#include "tests/x11/test_window.hpp"
#include "tests/x11/xvfb.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb_keysyms.h>

#include <functional>
#include <thread>

namespace corvane {
namespace {

class X11Input : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.running());
    client_ = std::make_unique<testing::TestClient>();
    window_ = client_->createWindow(100, 100, 400, 300, 0x808080);
    client_->focus(window_);
  }

  void move(int x, int y) { ASSERT_TRUE(input_.moveTo(x, y)); }

  std::pair<int, int> pointerAt(const std::function<bool(int, int)>& wanted) {
    std::pair<int, int> last{-1, -1};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      auto& conn = client_->conn();
      platform::x11::Reply<xcb_query_pointer_reply_t> pointer(
          xcb_query_pointer_reply(conn.get(), xcb_query_pointer(conn.get(), conn.root()), nullptr));
      if (pointer) last = {pointer->root_x, pointer->root_y};
      if (wanted(last.first, last.second)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return last;
  }

  template <typename T>
  std::unique_ptr<T, platform::x11::FreeDeleter> next(std::uint8_t type) {
    auto e = client_->waitFor([&](const xcb_generic_event_t& ev) { return (ev.response_type & 0x7f) == type; });
    return std::unique_ptr<T, platform::x11::FreeDeleter>(reinterpret_cast<T*>(e.release()));
  }

  testing::Xvfb xvfb_{3200, 1200, testing::twoMonitors()};
  std::unique_ptr<testing::TestClient> client_;
  std::uint32_t window_ = 0;
  platform::x11::Injector input_;
};

TEST_F(X11Input, PointerMovesLandOnTheExactRootPosition) {
  for (auto [x0, y0] : {std::pair{150, 120}, {499, 399}, {2000, 50}, {3199, 1199}}) {
    const int x = x0, y = y0;
    move(x, y);
    // The injector has a connection of its own: wait until the server got
    // to its request.
    auto seen = pointerAt([&](int px, int py) { return px == x && py == y; });
    EXPECT_EQ(seen, (std::pair<int, int>(x, y)));
  }
  // The window hears the move at its own coordinates.
  move(300, 200);
  auto motion = client_->waitFor([](const xcb_generic_event_t& ev) {
    const auto& m = reinterpret_cast<const xcb_motion_notify_event_t&>(ev);
    return (ev.response_type & 0x7f) == XCB_MOTION_NOTIFY && m.root_x == 300;
  });
  ASSERT_TRUE(motion);
  EXPECT_EQ(reinterpret_cast<xcb_motion_notify_event_t*>(motion.get())->event_x, 200);
  EXPECT_EQ(reinterpret_cast<xcb_motion_notify_event_t*>(motion.get())->event_y, 100);
}

TEST_F(X11Input, ButtonsReachTheWindowAsXButtonsOneToThreeAtTheirPlace) {
  move(250, 150);
  struct Case {
    int w3cButton;
    std::uint8_t xButton;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 2}, Case{2, 3}}) {
    ASSERT_TRUE(input_.button(c.w3cButton, true));
    auto press = next<xcb_button_press_event_t>(XCB_BUTTON_PRESS);
    ASSERT_TRUE(press);
    EXPECT_EQ(press->detail, c.xButton);
    EXPECT_EQ(press->event_x, 150);
    EXPECT_EQ(press->event_y, 50);
    ASSERT_TRUE(input_.button(c.w3cButton, false));
    auto release = next<xcb_button_release_event_t>(XCB_BUTTON_RELEASE);
    ASSERT_TRUE(release);
    EXPECT_EQ(release->detail, c.xButton);
  }
}

TEST_F(X11Input, AButtonGivenAPlaceMovesThereWithTheSameFlush) {
  move(120, 110);
  // The window's own coordinates are the root's less its origin (100, 100).
  struct Case {
    std::int32_t x, y;
  };
  for (const Case& c : {Case{250, 150}, Case{499, 399}, Case{100, 100}}) {
    ASSERT_TRUE(input_.button(0, true, std::nullopt, std::pair{c.x, c.y}));
    auto press = next<xcb_button_press_event_t>(XCB_BUTTON_PRESS);
    ASSERT_TRUE(press) << c.x;
    EXPECT_EQ(press->detail, 1);
    EXPECT_EQ(press->root_x, c.x);
    EXPECT_EQ(press->root_y, c.y);
    EXPECT_EQ(press->event_x, c.x - 100);
    EXPECT_EQ(press->event_y, c.y - 100);
    // The release comes where the pointer has gone meanwhile.
    ASSERT_TRUE(input_.button(0, false, std::nullopt, std::pair{c.x + 10, c.y + 5}));
    auto release = next<xcb_button_release_event_t>(XCB_BUTTON_RELEASE);
    ASSERT_TRUE(release) << c.x;
    EXPECT_EQ(release->root_x, c.x + 10);
    EXPECT_EQ(release->root_y, c.y + 5);
  }
  // Coordinates beyond X's 16 bits are clamped, never wrapped round onto
  // another place: the pointer ends at the screen's far corner.
  ASSERT_TRUE(input_.button(0, true, std::nullopt, std::pair{100000, 70000}));
  ASSERT_TRUE(input_.button(0, false));
  auto seen = pointerAt([](int px, int py) { return px == 3199 && py == 1199; });
  EXPECT_EQ(seen, (std::pair<int, int>(3199, 1199)));
}

TEST_F(X11Input, KeysArriveAsTheKeysymsOfTheirPosition) {
  xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(client_->conn().get());
  struct Case {
    std::uint16_t virtualKey;
    xcb_keysym_t keysym;
  };
  for (const Case& c : {Case{0, 'a'}, Case{8, 'c'}, Case{18, '1'}, Case{29, '0'}, Case{36, 0xff0d},
                        Case{53, 0xff1b}, Case{49, ' '}, Case{126, 0xff52}, Case{123, 0xff51}, Case{56, 0xffe1},
                        Case{59, 0xffe3}, Case{55, 0xffeb}, Case{114, 0xff63}, Case{117, 0xffff},
                        Case{76, 0xff8d}, Case{99, 0xffc0}, Case{111, 0xffc9}, Case{50, '`'}, Case{42, '\\'}}) {
    ASSERT_TRUE(input_.key(c.virtualKey, true));
    auto press = next<xcb_key_press_event_t>(XCB_KEY_PRESS);
    ASSERT_TRUE(press) << c.virtualKey;
    EXPECT_EQ(xcb_key_symbols_get_keysym(symbols, press->detail, 0), c.keysym) << c.virtualKey;
    ASSERT_TRUE(input_.key(c.virtualKey, false));
    ASSERT_TRUE(next<xcb_key_release_event_t>(XCB_KEY_RELEASE)) << c.virtualKey;
  }
  xcb_key_symbols_free(symbols);
}

TEST_F(X11Input, AHeldShiftKeyIsTheModifierOfTheNextKey) {
  input_.key(56, true);
  ASSERT_TRUE(next<xcb_key_press_event_t>(XCB_KEY_PRESS));
  input_.key(0, true);
  auto press = next<xcb_key_press_event_t>(XCB_KEY_PRESS);
  ASSERT_TRUE(press);
  EXPECT_NE(press->state & XCB_MOD_MASK_SHIFT, 0);
  input_.key(0, false);
  input_.key(56, false);
}

TEST_F(X11Input, AKeypadDigitGoesDownAndComesUpAsTheDigitWithNumLockOff) {
  // "Numpad1" (virtual key 83): both events carry the Num Lock modifier, so
  // the window reads KP_1 for each; the lock is off again afterwards.
  ASSERT_TRUE(input_.key(83, true, 0));
  auto press = next<xcb_key_press_event_t>(XCB_KEY_PRESS);
  ASSERT_TRUE(press);
  EXPECT_NE(press->state & XCB_MOD_MASK_2, 0);
  ASSERT_TRUE(input_.key(83, false, 0));
  auto release = next<xcb_key_release_event_t>(XCB_KEY_RELEASE);
  ASSERT_TRUE(release);
  EXPECT_NE(release->state & XCB_MOD_MASK_2, 0);
  input_.key(0, true, 0);
  auto after = next<xcb_key_press_event_t>(XCB_KEY_PRESS);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state & XCB_MOD_MASK_2, 0) << "Num Lock stayed locked";
  input_.key(0, false, 0);
}

TEST_F(X11Input, WheelClicksAreButtonFourUpAndFiveDown) {
  move(250, 150);
  auto clicks = [&](std::int32_t value) {
    EXPECT_TRUE(input_.wheel(value));
    client_->sync();
    std::vector<int> seen;
    while (auto e = client_->waitFor(
               [](const xcb_generic_event_t& ev) { return (ev.response_type & 0x7f) == XCB_BUTTON_PRESS; },
               std::chrono::milliseconds(150))) {
      seen.push_back(reinterpret_cast<xcb_button_press_event_t*>(e.get())->detail);
    }
    return seen;
  };
  EXPECT_EQ(clicks(-1), (std::vector<int>{5}));
  EXPECT_EQ(clicks(3), (std::vector<int>{4, 4, 4}));
  EXPECT_EQ(clicks(0), (std::vector<int>{}));
}

}  // namespace
}  // namespace corvane
