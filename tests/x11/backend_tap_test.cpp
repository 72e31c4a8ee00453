// The local input tap against a real X server: what it tells apart (local
// devices from the agent's XTEST posts), the modifier state it hands the
// rules, what reaches a window while it swallows or not, and when it gives
// up (a refused grab, another client taking the keyboard, a server gone).

#include "agent/safety/tap_rules.hpp"
#include "platform/input_events.hpp"
#include "platform/x11/tap_x11.hpp"
#include "tests/x11/local_input.hpp"
#include "tests/x11/test_window.hpp"
#include "tests/x11/xvfb.hpp"

#include <gtest/gtest.h>
#include <sys/uio.h>
#include <xcb/xcbext.h>
#include <xcb/xinput.h>

#include <asio/io_context.hpp>

#include <functional>
#include <string_view>
#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using platform::EventType;
using platform::InputEvent;
using testing::xkey::kA;
using testing::xkey::kAltL;
using testing::xkey::kCapsLock;
using testing::xkey::kControlL;
using testing::xkey::kEscape;
using testing::xkey::kNumLock;
using testing::xkey::kShiftL;
using testing::xkey::kSuperL;
namespace flag = platform::event_flags;

constexpr std::int64_t kTag = 0x436f7276;

class X11Tap : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.running());
    window_ = client_.createWindow(0, 0, 600, 400, 0x808080);
    client_.focus(window_);
    ASSERT_TRUE(local_.usable());
    local_.moveTo(300, 200);
    local_.sync();
    events_ = platform::makeSystemInputEvents(main_);
  }

  void TearDown() override {
    removeTap();
    // Nothing may be left holding the devices: local input reaches the
    // window again.
    if (xvfb_.running() && client_.conn().ok()) {
      EXPECT_TRUE(localKeyArrives(kA)) << "a grab outlived its tap";
    }
  }

  // A tap that decides with the agent's rules, as the channel's callback does.
  bool makeTap() {
    tap_ = events_->createEventTap(kEscapeTapMask, [this](EventType type, const InputEvent& event) {
      seen_.push_back(event);
      switch (decideTapEvent(type, event, blocking_, kTag)) {
        case TapDecision::Pass: return platform::TapVerdict::Pass;
        case TapDecision::Swallow: return platform::TapVerdict::Swallow;
        case TapDecision::HotKey:
          ++hotKeys_;
          blocking_ = false;
          tap_->setSwallowLocalInput(false);
          return platform::TapVerdict::Swallow;
        case TapDecision::TapDisabled:
          ++disabled_;
          blocking_ = false;
          tap_->setSwallowLocalInput(false);
          return platform::TapVerdict::Pass;
      }
      return platform::TapVerdict::Pass;
    });
    if (!tap_) return false;
    source_ = events_->addToMainLoop(*tap_);
    tap_->enable(true);
    return true;
  }

  bool block(bool on) {
    blocking_ = on;
    const bool ok = tap_->setSwallowLocalInput(on);
    if (!ok) blocking_ = false;
    return ok;
  }

  void removeTap() {
    if (tap_) {
      tap_->enable(false);
      tap_->invalidate();
    }
    if (source_) source_->removeFromMainLoop();
    source_.reset();
    tap_.reset();
    run(20ms);
  }

  // Serves the main loop for `duration`.
  void run(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
      main_.restart();
      main_.poll();
      std::this_thread::sleep_for(1ms);
    }
  }

  // Serves the main loop until the window receives an event `match` takes,
  // or `timeout` passes.
  testing::TestClient::Event windowGets(const std::function<bool(const xcb_generic_event_t&)>& match,
                                        std::chrono::milliseconds timeout = 1500ms) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      main_.restart();
      main_.poll();
      if (auto e = client_.waitFor(match, 2ms)) return e;
    }
    return nullptr;
  }

  static std::function<bool(const xcb_generic_event_t&)> keyPress(std::uint8_t keycode) {
    return [keycode](const xcb_generic_event_t& e) {
      return (e.response_type & 0x7f) == XCB_KEY_PRESS &&
             reinterpret_cast<const xcb_key_press_event_t&>(e).detail == keycode;
    };
  }
  static std::function<bool(const xcb_generic_event_t&)> ofType(std::uint8_t type) {
    return [type](const xcb_generic_event_t& e) { return (e.response_type & 0x7f) == type; };
  }

  // Drops what the window heard so far (the set-up's pointer move).
  void drainWindow() {
    windowGets([](const xcb_generic_event_t&) { return false; }, 100ms);
  }

  bool localKeyArrives(std::uint8_t keycode, std::chrono::milliseconds timeout = 1500ms) {
    local_.tap(keycode);
    return windowGets(keyPress(keycode), timeout) != nullptr;
  }

  // The local chord: modifiers down, Escape down and up, modifiers up.
  void localChord(std::initializer_list<std::uint8_t> modifiers) {
    for (auto m : modifiers) local_.key(m, true);
    local_.tap(kEscape);
    for (auto m : modifiers) local_.key(m, false);
  }

  std::vector<InputEvent> seenOf(EventType type) const {
    std::vector<InputEvent> found;
    for (const auto& e : seen_)
      if (e.type == type) found.push_back(e);
    return found;
  }

  testing::Xvfb xvfb_{1280, 800};
  testing::TestClient client_;
  testing::LocalInput local_;
  std::uint32_t window_ = 0;
  asio::io_context main_;
  std::unique_ptr<platform::InputEvents> events_;
  std::unique_ptr<platform::EventTap> tap_;
  std::unique_ptr<platform::RunLoopSource> source_;
  std::vector<InputEvent> seen_;
  bool blocking_ = false;
  int hotKeys_ = 0;
  int disabled_ = 0;
};

TEST_F(X11Tap, LocalEscapeComesTaggedZeroAndTheAgentsOwnWithItsTag) {
  ASSERT_TRUE(makeTap());
  local_.tap(kEscape);
  EXPECT_TRUE(windowGets(keyPress(kEscape))) << "a plain Escape is handed on";
  auto escapes = seenOf(EventType::KeyDown);
  ASSERT_EQ(escapes.size(), 1u);
  EXPECT_EQ(escapes[0].keyCode, kEscapeKeyCode);
  EXPECT_EQ(escapes[0].userData, 0);

  seen_.clear();
  for (bool down : {true, false}) {
    auto posted = *events_->createKeyboardEvent(kEscapeKeyCode, down);
    posted.userData = kTag;
    events_->post(posted);
  }
  EXPECT_TRUE(windowGets(keyPress(kEscape)));
  escapes = seenOf(EventType::KeyDown);
  ASSERT_EQ(escapes.size(), 1u);
  EXPECT_EQ(escapes[0].userData, kTag);

  // Other keys are not held back while nothing is swallowed.
  seen_.clear();
  EXPECT_TRUE(localKeyArrives(kA));
  EXPECT_TRUE(seen_.empty());
}

// Modifiers as the rules must see them: Caps Lock and Num Lock change
// nothing, Super is the Command key, Alt the Option key.
TEST_F(X11Tap, TheHotKeyTableAgainstTheRealModifierState) {
  ASSERT_TRUE(makeTap());
  struct Case {
    const char* what;
    std::vector<std::uint8_t> modifiers;
    std::uint8_t lock;  // toggled on before, off after; 0 for none
    std::uint64_t wantFlags;
    bool hotKey;
  };
  const Case cases[] = {
      {"Ctrl+Shift+Esc", {kControlL, kShiftL}, 0, flag::kControl | flag::kShift, true},
      {"Super+Shift+Esc", {kSuperL, kShiftL}, 0, flag::kCommand | flag::kShift, true},
      {"Ctrl+Shift+Esc, Caps Lock on", {kControlL, kShiftL}, kCapsLock, flag::kControl | flag::kShift, true},
      {"Super+Shift+Esc, Caps Lock on", {kSuperL, kShiftL}, kCapsLock, flag::kCommand | flag::kShift, true},
      {"Ctrl+Shift+Esc, Num Lock on", {kControlL, kShiftL}, kNumLock, flag::kControl | flag::kShift, true},
      {"Ctrl+Alt+Shift+Esc", {kControlL, kAltL, kShiftL}, 0, flag::kControl | flag::kOption | flag::kShift, true},
      {"Shift+Esc", {kShiftL}, 0, flag::kShift, false},
      {"Ctrl+Esc", {kControlL}, 0, flag::kControl, false},
      {"Alt+Shift+Esc", {kAltL, kShiftL}, 0, flag::kOption | flag::kShift, false},
      {"Esc, Caps Lock on", {}, kCapsLock, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.lock) local_.tap(c.lock);
    local_.sync();
    run(30ms);
    seen_.clear();
    hotKeys_ = 0;
    for (auto m : c.modifiers) local_.key(m, true);
    local_.key(kEscape, true);
    auto reached = windowGets(keyPress(kEscape), c.hotKey ? 400ms : 1500ms);
    local_.key(kEscape, false);
    for (auto m : c.modifiers) local_.key(m, false);
    if (c.lock) local_.tap(c.lock);
    local_.sync();
    run(30ms);
    // A replayed Escape held down repeats, and each repeat is held back
    // and shown again; a swallowed one is held until it comes up.
    auto escapes = seenOf(EventType::KeyDown);
    ASSERT_FALSE(escapes.empty());
    if (c.hotKey) {
      EXPECT_EQ(escapes.size(), 1u);
    }
    for (const auto& e : escapes) EXPECT_EQ(e.flags, c.wantFlags);
    EXPECT_EQ(hotKeys_, c.hotKey ? 1 : 0);
    EXPECT_EQ(reached == nullptr, c.hotKey) << "the Escape key-down reached the window or was kept from it wrongly";
  }
}

// Control held on one keyboard counts for Shift + Escape on another, also
// while the local keyboard is grabbed and reports only its own keys.
TEST_F(X11Tap, AModifierHeldOnAnotherKeyboardCounts) {
  ASSERT_TRUE(makeTap());
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking" : "not blocking");
    ASSERT_TRUE(block(blocking));
    seen_.clear();
    hotKeys_ = 0;
    auto controlDown = *events_->createKeyboardEvent(59, true);  // ControlLeft, through XTEST
    controlDown.userData = kTag;
    events_->post(controlDown);
    run(50ms);
    local_.key(kShiftL, true);
    local_.tap(kEscape);
    local_.key(kShiftL, false);
    local_.sync();
    run(100ms);
    auto controlUp = *events_->createKeyboardEvent(59, false);
    controlUp.userData = kTag;
    events_->post(controlUp);
    run(50ms);
    auto escapes = seenOf(EventType::KeyDown);
    ASSERT_EQ(escapes.size(), 1u);
    EXPECT_EQ(escapes[0].flags & (flag::kControl | flag::kShift), flag::kControl | flag::kShift);
    EXPECT_EQ(hotKeys_, 1);
    ASSERT_TRUE(block(false));
  }
}

TEST_F(X11Tap, SwallowingKeepsEveryLocalDeviceFromApplicationsButNotTheAgentsPosts) {
  ASSERT_TRUE(makeTap());
  ASSERT_TRUE(block(true));
  drainWindow();
  local_.tap(kA);
  local_.moveTo(100, 100);
  local_.button(1, true);
  local_.button(1, false);
  local_.button(3, true);
  local_.button(3, false);
  local_.sync();
  auto leaked = windowGets(
      [](const xcb_generic_event_t& e) {
        const auto type = e.response_type & 0x7f;
        return type == XCB_KEY_PRESS || type == XCB_BUTTON_PRESS || type == XCB_MOTION_NOTIFY;
      },
      500ms);
  EXPECT_FALSE(leaked) << "local input reached the window while swallowed: event "
                       << (leaked ? leaked->response_type & 0x7f : 0);
  // The callback heard all of it, as local input.
  EXPECT_EQ(seenOf(EventType::KeyDown).size(), 1u);
  EXPECT_FALSE(seenOf(EventType::MouseMoved).empty());
  EXPECT_EQ(seenOf(EventType::LeftMouseDown).size(), 1u);
  EXPECT_EQ(seenOf(EventType::RightMouseUp).size(), 1u);
  for (const auto& e : seen_) EXPECT_EQ(e.userData, 0);

  // The agent's own input goes on working.
  for (bool down : {true, false}) {
    auto posted = *events_->createKeyboardEvent(0, down);  // KeyA
    posted.userData = kTag;
    events_->post(posted);
  }
  EXPECT_TRUE(windowGets(keyPress(kA)));
  auto moved = *events_->createMouseEvent(EventType::MouseMoved, {250, 150}, platform::MouseButton::Left);
  moved.userData = kTag;
  events_->post(moved);
  EXPECT_TRUE(windowGets(ofType(XCB_MOTION_NOTIFY)));

  // Let go: local input is back at once.
  ASSERT_TRUE(block(false));
  EXPECT_TRUE(localKeyArrives(kA, 500ms));
  local_.button(1, true);
  local_.button(1, false);
  EXPECT_TRUE(windowGets(ofType(XCB_BUTTON_PRESS), 500ms));
  EXPECT_EQ(disabled_, 0);
}

TEST_F(X11Tap, TheHotKeyWhileSwallowingLetsGoInsideTheCallback) {
  ASSERT_TRUE(makeTap());
  ASSERT_TRUE(block(true));
  localChord({kControlL, kShiftL});
  local_.sync();
  EXPECT_FALSE(windowGets(keyPress(kEscape), 300ms));
  EXPECT_EQ(hotKeys_, 1);
  EXPECT_TRUE(localKeyArrives(kA, 500ms)) << "local input did not come back with the hot-key";
}

TEST_F(X11Tap, AnotherClientTakingTheKeyboardSwitchesTheTapOffOnce) {
  ASSERT_TRUE(makeTap());
  ASSERT_TRUE(block(true));
  testing::TestClient other;
  auto grab = other.conn().reply<xcb_grab_keyboard_reply_t>(xcb_grab_keyboard(
      other.conn().get(), 1, other.conn().root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  ASSERT_TRUE(grab);
  ASSERT_EQ(grab->status, XCB_GRAB_STATUS_SUCCESS);
  run(400ms);
  EXPECT_EQ(disabled_, 1);
  ASSERT_FALSE(seen_.empty());
  EXPECT_EQ(seen_.back().type, EventType::TapDisabledByUserInput);

  // Nothing more is heard, and nothing of ours holds the devices.
  xcb_ungrab_keyboard(other.conn().get(), XCB_CURRENT_TIME);
  other.sync();
  seen_.clear();
  EXPECT_TRUE(localKeyArrives(kA, 500ms));
  local_.tap(kEscape);
  EXPECT_TRUE(windowGets(keyPress(kEscape)));
  EXPECT_TRUE(seen_.empty());
  EXPECT_FALSE(tap_->setSwallowLocalInput(true)) << "a switched-off tap takes nothing again";
  EXPECT_EQ(disabled_, 1);
}

TEST_F(X11Tap, RefusedGrabsRefuseTheTapOrTheSwallowing) {
  // Someone else already holds the keyboard: swallowing is refused.
  {
    ASSERT_TRUE(makeTap());
    testing::TestClient other;
    auto grab = other.conn().reply<xcb_grab_keyboard_reply_t>(xcb_grab_keyboard(
        other.conn().get(), 1, other.conn().root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    ASSERT_TRUE(grab && grab->status == XCB_GRAB_STATUS_SUCCESS);
    EXPECT_FALSE(block(true));
    removeTap();
  }
  // Someone else holds a local slave device itself.
  {
    ASSERT_TRUE(makeTap());
    testing::TestClient other;
    ASSERT_TRUE(other.conn().reply<xcb_input_xi_query_version_reply_t>(
        xcb_input_xi_query_version(other.conn().get(), 2, 2)));
    const std::uint32_t mask = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS;
    auto grab = other.conn().reply<xcb_input_xi_grab_device_reply_t>(xcb_input_xi_grab_device(
        other.conn().get(), other.conn().root(), XCB_CURRENT_TIME, XCB_CURSOR_NONE, local_.keyboardId(),
        XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_MODE_22_ASYNC, 0, 1, &mask));
    ASSERT_TRUE(grab && grab->status == XCB_GRAB_STATUS_SUCCESS);
    EXPECT_FALSE(block(true));
    // The pointer it did take is let go again.
    local_.button(1, true);
    local_.button(1, false);
    EXPECT_TRUE(windowGets(ofType(XCB_BUTTON_PRESS), 800ms));
    removeTap();
  }
  // Someone else has a passive grab of Escape: no tap at all, since the
  // hot-key could not be seen.
  {
    testing::TestClient other;
    ASSERT_TRUE(other.conn().reply<xcb_input_xi_query_version_reply_t>(
        xcb_input_xi_query_version(other.conn().get(), 2, 2)));
    const std::uint32_t mask = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS;
    const std::uint32_t any = XCB_INPUT_MODIFIER_MASK_ANY;
    auto grab = other.conn().reply<xcb_input_xi_passive_grab_device_reply_t>(xcb_input_xi_passive_grab_device(
        other.conn().get(), XCB_CURRENT_TIME, other.conn().root(), XCB_CURSOR_NONE, kEscape,
        XCB_INPUT_DEVICE_ALL_MASTER, 1, 1, XCB_INPUT_GRAB_TYPE_KEYCODE, XCB_INPUT_GRAB_MODE_22_ASYNC,
        XCB_INPUT_GRAB_MODE_22_ASYNC, 0, &mask, &any));
    ASSERT_TRUE(grab);
    EXPECT_FALSE(makeTap());
  }
}

TEST_F(X11Tap, AServerThatGoesAwaySwitchesTheTapOff) {
  ASSERT_TRUE(makeTap());
  ASSERT_TRUE(block(true));
  xvfb_.kill();
  run(500ms);
  EXPECT_EQ(disabled_, 1);
  ASSERT_FALSE(seen_.empty());
  EXPECT_EQ(seen_.back().type, EventType::TapDisabledByTimeout);
}

// A keyboard that turns up while blocking (here: the server's own keyboard
// switched off before and on again meanwhile) is taken at once.
TEST_F(X11Tap, AKeyboardThatTurnsUpWhileSwallowingIsTakenToo) {
  auto& conn = client_.conn();
  ASSERT_TRUE(conn.reply<xcb_input_xi_query_version_reply_t>(xcb_input_xi_query_version(conn.get(), 2, 2)));
  const std::string_view name = "Device Enabled";
  auto atom = conn.reply<xcb_intern_atom_reply_t>(
      xcb_intern_atom(conn.get(), 0, static_cast<std::uint16_t>(name.size()), name.data()));
  ASSERT_TRUE(atom);
  const xcb_atom_t enabledProperty = atom->atom;
  auto setEnabled = [&](bool on) {
    // xcb sends the items padded to whole words.
    const std::uint8_t value[4] = {static_cast<std::uint8_t>(on ? 1 : 0), 0, 0, 0};
    xcb_input_xi_change_property(conn.get(), local_.keyboardId(), XCB_PROP_MODE_REPLACE, 8, enabledProperty,
                                 XCB_ATOM_INTEGER, 1, value);
    client_.sync();
  };
  setEnabled(false);
  ASSERT_TRUE(makeTap());
  ASSERT_TRUE(block(true));
  setEnabled(true);
  run(100ms);
  drainWindow();
  local_.tap(kA);
  local_.sync();
  EXPECT_FALSE(windowGets(keyPress(kA), 400ms)) << "the new keyboard was not taken";
  EXPECT_EQ(seenOf(EventType::KeyDown).size(), 1u);
  EXPECT_EQ(disabled_, 0);
  ASSERT_TRUE(block(false));
}

// One XIChangeHierarchy request with the given changes, raw: the generated
// request cannot carry the variable-length changes of every kind.
void changeHierarchy(platform::x11::Connection& conn, std::vector<std::uint8_t> changes, std::uint8_t count) {
  std::uint8_t first = 0;
  ASSERT_TRUE(conn.hasExtension(&xcb_input_id, &first));
  static const xcb_protocol_request_t request = {.count = 2, .ext = &xcb_input_id, .opcode = 43, .isvoid = 1};
  std::vector<std::uint8_t> body(8, 0);
  body[4] = count;
  body.insert(body.end(), changes.begin(), changes.end());
  iovec parts[4];
  parts[2].iov_base = body.data();
  parts[2].iov_len = body.size();
  parts[3].iov_base = nullptr;
  parts[3].iov_len = 0;
  xcb_send_request(conn.get(), 0, parts + 2, &request);
  conn.reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(conn.get()));
}

template <typename T>
void append(std::vector<std::uint8_t>& to, T value) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
  to.insert(to.end(), bytes, bytes + sizeof value);
}

// A second master keyboard made while the tap is on has its own Escape,
// which the tap watches too.
TEST_F(X11Tap, TheHotKeyOnAMasterKeyboardMadeLaterCounts) {
  ASSERT_TRUE(makeTap());
  auto& conn = client_.conn();
  ASSERT_TRUE(conn.reply<xcb_input_xi_query_version_reply_t>(xcb_input_xi_query_version(conn.get(), 2, 2)));
  std::vector<std::uint8_t> add;
  append<std::uint16_t>(add, XCB_INPUT_HIERARCHY_CHANGE_TYPE_ADD_MASTER);
  append<std::uint16_t>(add, 4);  // 8 bytes and the name, padded, in words
  append<std::uint16_t>(add, 6);
  add.push_back(1);  // send core events
  add.push_back(1);  // enabled
  for (char c : std::string("second\0\0", 8)) add.push_back(static_cast<std::uint8_t>(c));
  changeHierarchy(conn, add, 1);

  std::uint16_t second = 0;
  auto devices = conn.reply<xcb_input_xi_query_device_reply_t>(
      xcb_input_xi_query_device(conn.get(), XCB_INPUT_DEVICE_ALL_MASTER));
  ASSERT_TRUE(devices);
  for (auto it = xcb_input_xi_query_device_infos_iterator(devices.get()); it.rem > 0;
       xcb_input_xi_device_info_next(&it)) {
    std::string_view name(xcb_input_xi_device_info_name(it.data),
                          static_cast<std::size_t>(xcb_input_xi_device_info_name_length(it.data)));
    if (name == "second keyboard") second = it.data->deviceid;
  }
  ASSERT_NE(second, 0);
  std::vector<std::uint8_t> attach;
  append<std::uint16_t>(attach, XCB_INPUT_HIERARCHY_CHANGE_TYPE_ATTACH_SLAVE);
  append<std::uint16_t>(attach, 2);
  append<std::uint16_t>(attach, local_.keyboardId());
  append<std::uint16_t>(attach, second);
  changeHierarchy(conn, attach, 1);
  run(100ms);

  localChord({kControlL, kShiftL});
  local_.sync();
  run(300ms);
  EXPECT_EQ(hotKeys_, 1) << "the new master's Escape went unseen";
  ASSERT_FALSE(seenOf(EventType::KeyDown).empty());
  EXPECT_EQ(seenOf(EventType::KeyDown)[0].userData, 0);

  // Back to the first master for the checks that follow.
  std::vector<std::uint8_t> back;
  append<std::uint16_t>(back, XCB_INPUT_HIERARCHY_CHANGE_TYPE_ATTACH_SLAVE);
  append<std::uint16_t>(back, 2);
  append<std::uint16_t>(back, local_.keyboardId());
  append<std::uint16_t>(back, 3);  // the core keyboard, always device 3
  changeHierarchy(conn, back, 1);
}

// A grab has no timeout: a main loop that stands still must not keep the
// keyboard frozen on a held-back Escape, nor the devices grabbed. The guard
// that sees to it is a thread of its own.
class X11TapConcurrency : public X11Tap {};

TEST_F(X11TapConcurrency, AMainLoopThatStandsStillLetsGoOfEverything) {
  ASSERT_TRUE(makeTap());
  ASSERT_TRUE(block(true));
  drainWindow();
  // From here the loop is not served; what is typed meanwhile is lost to
  // the grab until the guard lets go.
  std::this_thread::sleep_for(1500ms);
  local_.tap(kA);
  EXPECT_TRUE(client_.waitFor(keyPress(kA), 1500ms)) << "the grabs outlived a stalled loop";
  run(300ms);
  EXPECT_EQ(disabled_, 1);
  ASSERT_FALSE(seen_.empty());
  EXPECT_EQ(seen_.back().type, EventType::TapDisabledByTimeout);
  removeTap();

  disabled_ = 0;
  ASSERT_TRUE(makeTap());
  run(50ms);
  local_.tap(kEscape);
  EXPECT_TRUE(client_.waitFor(keyPress(kEscape), 3000ms)) << "a held-back Escape stayed frozen";
  run(300ms);
  EXPECT_EQ(disabled_, 1);
}

TEST_F(X11TapConcurrency, EscapeStillWorksWhileTheLoopGoesOnStandingStill) {
  ASSERT_TRUE(makeTap());
  ASSERT_TRUE(block(true));
  drainWindow();
  // The guard lets go after a second; the loop is still not served when the
  // person, finding the machine stuck, presses Escape, the hot-key and a
  // letter. None may wait for the loop.
  std::this_thread::sleep_for(1500ms);
  local_.tap(kEscape);
  EXPECT_TRUE(client_.waitFor(keyPress(kEscape), 1000ms)) << "Escape froze the keyboard after the guard let go";
  localChord({kControlL, kShiftL});
  local_.tap(kA);
  EXPECT_TRUE(client_.waitFor(keyPress(kA), 1000ms)) << "the keyboard stayed frozen behind the hot-key";
  run(300ms);
  EXPECT_EQ(disabled_, 1);
}

TEST_F(X11Tap, AnInvalidatedTapLetsGoOfEverything) {
  ASSERT_TRUE(makeTap());
  ASSERT_TRUE(block(true));
  removeTap();
  EXPECT_TRUE(localKeyArrives(kA, 500ms));
  localChord({kControlL, kShiftL});
  EXPECT_TRUE(windowGets(keyPress(kEscape))) << "a removed tap still held Escape";
  EXPECT_TRUE(seen_.empty() || seen_.back().type != EventType::TapDisabledByTimeout);
}

TEST(X11TapTranslation, XInputEventsBecomeTheEventsTheRulesRead) {
  using platform::x11::XiInput;
  auto one = [](XiInput in) { return platform::x11::translateXiInput(in); };

  auto escape = one({XCB_INPUT_KEY_PRESS, 9, 0, 0, 0, flag::kShift, false, 5});
  ASSERT_TRUE(escape);
  EXPECT_EQ(escape->type, EventType::KeyDown);
  EXPECT_EQ(escape->keyCode, kEscapeKeyCode);
  EXPECT_EQ(escape->flags, flag::kShift);
  EXPECT_EQ(escape->userData, 5);
  EXPECT_EQ(one({XCB_INPUT_KEY_RELEASE, 9, 0, 0, 0, 0, false, 0})->type, EventType::KeyUp);
  EXPECT_EQ(one({XCB_INPUT_KEY_PRESS, kShiftL, 0, 0, 0, 0, true, 0})->type, EventType::FlagsChanged);
  EXPECT_NE(one({XCB_INPUT_KEY_PRESS, 250, 0, 0, 0, 0, false, 0})->keyCode, kEscapeKeyCode);

  struct Button {
    std::uint16_t xiType;
    std::uint32_t button;
    EventType want;
  };
  for (auto [xiType, button, want] : {Button{XCB_INPUT_BUTTON_PRESS, 1, EventType::LeftMouseDown},
                                      Button{XCB_INPUT_BUTTON_RELEASE, 1, EventType::LeftMouseUp},
                                      Button{XCB_INPUT_BUTTON_PRESS, 3, EventType::RightMouseDown},
                                      Button{XCB_INPUT_BUTTON_RELEASE, 3, EventType::RightMouseUp},
                                      Button{XCB_INPUT_BUTTON_PRESS, 2, EventType::OtherMouseDown},
                                      Button{XCB_INPUT_BUTTON_RELEASE, 8, EventType::OtherMouseUp},
                                      Button{XCB_INPUT_BUTTON_PRESS, 4, EventType::ScrollWheel},
                                      Button{XCB_INPUT_BUTTON_PRESS, 5, EventType::ScrollWheel},
                                      Button{XCB_INPUT_BUTTON_PRESS, 6, EventType::ScrollWheel}}) {
    auto e = one({xiType, button, 10, 20, 0, 0, false, 0});
    ASSERT_TRUE(e) << button;
    EXPECT_EQ(e->type, want) << button;
  }
  EXPECT_EQ(one({XCB_INPUT_BUTTON_PRESS, 4, 0, 0, 0, 0, false, 0})->wheel, 1);
  EXPECT_EQ(one({XCB_INPUT_BUTTON_PRESS, 5, 0, 0, 0, 0, false, 0})->wheel, -1);
  EXPECT_FALSE(one({XCB_INPUT_BUTTON_RELEASE, 5, 0, 0, 0, 0, false, 0})) << "a wheel click is one event";

  auto moved = one({XCB_INPUT_MOTION, 0, 12.5, 40, 0, 0, false, 0});
  EXPECT_EQ(moved->type, EventType::MouseMoved);
  EXPECT_EQ(moved->location.x, 12.5);
  EXPECT_EQ(one({XCB_INPUT_MOTION, 0, 0, 0, 1u << 1, 0, false, 0})->type, EventType::LeftMouseDragged);
  EXPECT_EQ(one({XCB_INPUT_MOTION, 0, 0, 0, 1u << 3, 0, false, 0})->type, EventType::RightMouseDragged);
  EXPECT_EQ(one({XCB_INPUT_MOTION, 0, 0, 0, 1u << 2, 0, false, 0})->type, EventType::OtherMouseDragged);

  EXPECT_EQ(platform::x11::flagsForModifierMask(XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2),
            flag::kShift);
  EXPECT_EQ(platform::x11::flagsForModifierMask(XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4),
            flag::kControl | flag::kOption | flag::kCommand);
}

}  // namespace
}  // namespace corvane
