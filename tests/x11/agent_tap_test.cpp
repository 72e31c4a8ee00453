// Local input blocking and the escape hot-key through the agent binary on a
// real X server: local input comes from the server's own keyboard and mouse,
// remote input through the agent's commands, and a test window records what
// reaches applications.

#include "tests/x11/agent_session.hpp"
#include "tests/x11/local_input.hpp"
#include "tests/x11/test_window.hpp"
#include "tests/x11/xvfb.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

namespace corvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace testing::xkey;

class AgentTapOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.running());
    window_ = client_.createWindow(0, 0, 800, 600, 0x808080);
    client_.focus(window_);
    ASSERT_TRUE(local_.usable());
    local_.moveTo(400, 300);
    agent_.send({{"type", "start"}, {"control", true}, {"audio", false}});
    ASSERT_TRUE(agent_.next("frame"));
    drainWindow();
  }

  void TearDown() override {
    // Whatever the test did, the person at the machine has it back.
    if (xvfb_.running()) {
      EXPECT_TRUE(localKeyArrives(kA)) << "local input is still held";
    }
  }

  bool advanced(const std::string& action, bool enabled, const std::string& id = "a") {
    agent_.send({{"type", "advanced"}, {"id", id}, {"action", action}, {"enabled", enabled}});
    auto reply = agent_.next("advancedResult");
    return reply && (*reply)["id"] == id && (*reply)["ok"] == true;
  }

  void key(const std::string& code, const std::string& action) {
    agent_.send({{"type", "key"}, {"code", code}, {"action", action}});
  }

  using Match = std::function<bool(const xcb_generic_event_t&)>;
  static Match keyPress(std::uint8_t keycode) {
    return [keycode](const xcb_generic_event_t& e) {
      return (e.response_type & 0x7f) == XCB_KEY_PRESS &&
             reinterpret_cast<const xcb_key_press_event_t&>(e).detail == keycode;
    };
  }
  static Match ofType(std::uint8_t type) {
    return [type](const xcb_generic_event_t& e) { return (e.response_type & 0x7f) == type; };
  }
  static Match anyInput() {
    return [](const xcb_generic_event_t& e) {
      const auto type = e.response_type & 0x7f;
      return type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE || type == XCB_BUTTON_PRESS ||
             type == XCB_BUTTON_RELEASE || type == XCB_MOTION_NOTIFY;
    };
  }

  // `other` takes the keyboard with an active core grab, as a program that
  // holds it does.
  static bool holdKeyboard(testing::TestClient& other) {
    auto grab = other.conn().reply<xcb_grab_keyboard_reply_t>(xcb_grab_keyboard(
        other.conn().get(), 1, other.conn().root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    return grab && grab->status == XCB_GRAB_STATUS_SUCCESS;
  }

  void drainWindow() { client_.waitFor([](const xcb_generic_event_t&) { return false; }, 100ms); }

  bool localKeyArrives(std::uint8_t keycode, std::chrono::milliseconds timeout = 1500ms) {
    local_.tap(keycode);
    return client_.waitFor(keyPress(keycode), timeout) != nullptr;
  }

  void localChord(const std::vector<std::uint8_t>& modifiers) {
    for (auto m : modifiers) local_.key(m, true);
    local_.tap(kEscape);
    for (auto m : modifiers) local_.key(m, false);
    local_.sync();
  }

  // The reports ("error", "warning") that arrive within `duration`.
  std::vector<json> reports(std::chrono::milliseconds duration) {
    std::vector<json> found;
    for (auto& p : agent_.collect(duration)) {
      if (p.value("type", "") == "error" || p.value("type", "") == "warning") found.push_back(p);
    }
    return found;
  }

  testing::Xvfb xvfb_{1280, 800};
  testing::TestClient client_;
  testing::LocalInput local_;
  testing::AgentSession agent_;
  std::uint32_t window_ = 0;
};

TEST_F(AgentTapOnX11, BlockingKeepsLocalInputFromApplicationsWhileRemoteInputStillWorks) {
  ASSERT_TRUE(advanced("inputBlock", true));
  local_.tap(kA);
  local_.moveTo(100, 100);
  local_.button(1, true);
  local_.button(1, false);
  local_.button(3, true);
  local_.button(3, false);
  local_.sync();
  EXPECT_FALSE(client_.waitFor(anyInput(), 500ms)) << "local input reached the window while blocked";

  key("KeyA", "down");
  key("KeyA", "up");
  EXPECT_TRUE(client_.waitFor(keyPress(kA))) << "the remote side's key did not arrive";
  agent_.send({{"type", "pointer"}, {"action", "move"}, {"x", 0.2}, {"y", 0.2}, {"button", 0}});
  EXPECT_TRUE(client_.waitFor(ofType(XCB_MOTION_NOTIFY)));

  ASSERT_TRUE(advanced("inputBlock", false));
  EXPECT_TRUE(localKeyArrives(kA, 500ms));
  local_.button(1, true);
  local_.button(1, false);
  EXPECT_TRUE(client_.waitFor(ofType(XCB_BUTTON_PRESS), 500ms));
  EXPECT_TRUE(reports(200ms).empty());
}

TEST_F(AgentTapOnX11, TheLocalHotKeyTable) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> modifiers;
    std::uint8_t lock;
    bool hotKey;
  };
  const Case cases[] = {
      {"Ctrl+Shift+Esc", {kControlL, kShiftL}, 0, true},
      {"Super+Shift+Esc", {kSuperL, kShiftL}, 0, true},
      {"Ctrl+Shift+Esc, Caps Lock on", {kControlL, kShiftL}, kCapsLock, true},
      {"Super+Shift+Esc, Caps Lock on", {kSuperL, kShiftL}, kCapsLock, true},
      {"Shift+Esc", {kShiftL}, 0, false},
      {"Ctrl+Esc", {kControlL}, 0, false},
      {"Alt+Shift+Esc", {kAltL, kShiftL}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Caps Lock goes on while the keyboard is the applications', as it
    // would have been before blocking began.
    if (c.lock) local_.tap(c.lock);
    ASSERT_TRUE(advanced("inputBlock", true));
    drainWindow();
    localChord(c.modifiers);
    if (c.hotKey) {
      auto report = agent_.next("error", 2s);
      ASSERT_TRUE(report);
      EXPECT_EQ((*report)["message"], "Stopped locally");
      EXPECT_TRUE(localKeyArrives(kA, 500ms)) << "local input did not come back at once";
      EXPECT_TRUE(advanced("inputBlock", false)) << "blocking ended but the agent cannot be asked again";
    } else {
      EXPECT_TRUE(reports(300ms).empty());
      EXPECT_FALSE(client_.waitFor(keyPress(kEscape), 200ms)) << "a near miss reached the window while blocked";
      ASSERT_TRUE(advanced("inputBlock", false));
    }
    if (c.lock) local_.tap(c.lock);
    // Neither way did the Escape key-down reach the window.
    EXPECT_FALSE(client_.waitFor(keyPress(kEscape), 100ms));
  }
}

TEST_F(AgentTapOnX11, TheRemoteSidesChordReachesTheWindowAndEndsNothing) {
  ASSERT_TRUE(advanced("inputBlock", true));
  key("ControlLeft", "down");
  key("ShiftLeft", "down");
  key("Escape", "down");
  key("Escape", "up");
  key("ShiftLeft", "up");
  key("ControlLeft", "up");
  EXPECT_TRUE(client_.waitFor(keyPress(kEscape)));
  EXPECT_TRUE(reports(300ms).empty());
  // Still blocking.
  local_.tap(kA);
  EXPECT_FALSE(client_.waitFor(keyPress(kA), 300ms));
  ASSERT_TRUE(advanced("inputBlock", false));
}

TEST_F(AgentTapOnX11, WithoutAnAdvancedModeTheLocalChordIsAnOrdinaryKey) {
  localChord({kControlL, kShiftL});
  EXPECT_TRUE(client_.waitFor(keyPress(kEscape)));
  EXPECT_TRUE(reports(300ms).empty());
}

TEST_F(AgentTapOnX11, AnotherClientTakingTheKeyboardEndsBlockingWithAWarning) {
  ASSERT_TRUE(advanced("inputBlock", true));
  testing::TestClient other;
  ASSERT_TRUE(holdKeyboard(other));
  auto warning = agent_.next("warning", 2s);
  ASSERT_TRUE(warning);
  EXPECT_EQ((*warning)["message"], "Stopped locally");
  xcb_ungrab_keyboard(other.conn().get(), XCB_CURRENT_TIME);
  other.sync();
  EXPECT_TRUE(localKeyArrives(kA, 500ms)) << "blocking did not end";
  local_.button(1, true);
  local_.button(1, false);
  EXPECT_TRUE(client_.waitFor(ofType(XCB_BUTTON_PRESS), 500ms));
}

// Privacy on, blocking off, and another program holds the keyboard (a
// virtual machine's viewer, a game, a screen locker): the Escape grab cannot
// take the key, yet the person's hot-key must still end privacy.
TEST_F(AgentTapOnX11, TheHotKeyEndsPrivacyWhileAnotherClientHoldsTheKeyboard) {
  ASSERT_TRUE(advanced("privacy", true));
  testing::TestClient other;
  ASSERT_TRUE(holdKeyboard(other));
  localChord({kControlL, kShiftL});
  auto report = agent_.next("error", 2s);
  ASSERT_TRUE(report) << "the hot-key did nothing under the other client's grab";
  EXPECT_EQ((*report)["message"], "Stopped locally");
  EXPECT_TRUE(reports(300ms).empty()) << "more than one report for one press";
  xcb_ungrab_keyboard(other.conn().get(), XCB_CURRENT_TIME);
  other.sync();
  // Privacy is off: the agent can be asked again, and turns it on once more.
  EXPECT_TRUE(advanced("privacy", true));
  localChord({kControlL, kShiftL});
  auto again = agent_.next("error", 2s);
  ASSERT_TRUE(again) << "the hot-key did nothing without the other grab";
  EXPECT_TRUE(reports(300ms).empty()) << "more than one report for one press";
}

// X releases every grab of a client that is gone, however it went.
TEST_F(AgentTapOnX11, AKilledAgentLeavesNoGrabBehind) {
  ASSERT_TRUE(advanced("inputBlock", true));
  local_.tap(kA);
  ASSERT_FALSE(client_.waitFor(keyPress(kA), 300ms));
  agent_.process().kill(SIGKILL);
  ASSERT_TRUE(agent_.process().waitForExit(5s));
  EXPECT_TRUE(localKeyArrives(kA, 1000ms));
  local_.moveTo(50, 60);
  EXPECT_TRUE(client_.waitFor(ofType(XCB_MOTION_NOTIFY), 1000ms));
}

}  // namespace
}  // namespace corvane
