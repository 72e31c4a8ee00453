// What the injector gives back to the person at the machine when remote
// input ends (keys and buttons up, the Caps Lock as it was, the keyboards'
// repeat on again), on a server that is slow or stops answering meanwhile.
//
// The X server drops whatever it had not yet read of a connection that is
// closed, so the tests stop the server right after a call, close the
// injector's connection and only then let the server go on: what the call
// left unconfirmed is then lost, as it is when the agent exits.

#include "platform/x11/injector_x11.hpp"
#include "tests/x11/test_window.hpp"
#include "tests/x11/xvfb.hpp"

#include <gtest/gtest.h>
// The XKB header names a member after a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xinput.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane {
namespace input_give_back_test {
namespace {

using platform::x11::Injector;

// Virtual keys (Mac positions).
constexpr std::uint16_t kKeyA = 0;
constexpr std::uint16_t kCapsLock = 57;

struct Keyboard {
  bool coreRepeat = false;
  bool xtestRepeat = false;
  bool capsLocked = false;
  std::vector<int> keysDown;
  std::uint16_t buttons = 0;
};

class X11InputGivesBack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.running());
    connect();
  }

  void connect() {
    client_ = std::make_unique<testing::TestClient>();
    auto& conn = client_->conn();
    auto use = conn.reply<xcb_xkb_use_extension_reply_t>(xcb_xkb_use_extension(conn.get(), 1, 0));
    ASSERT_TRUE(use && use->supported);
    client_->focus(client_->createWindow(0, 0, 640, 480, 0x808080));
    xtestKeyboard_ = xtestKeyboard();
    ASSERT_NE(xtestKeyboard_, 0);
  }

  std::uint16_t xtestKeyboard() {
    auto& conn = client_->conn();
    auto version = conn.reply<xcb_input_xi_query_version_reply_t>(xcb_input_xi_query_version(conn.get(), 2, 0));
    if (!version) return 0;
    auto devices =
        conn.reply<xcb_input_xi_query_device_reply_t>(xcb_input_xi_query_device(conn.get(), XCB_INPUT_DEVICE_ALL));
    if (!devices) return 0;
    for (auto it = xcb_input_xi_query_device_infos_iterator(devices.get()); it.rem;
         xcb_input_xi_device_info_next(&it)) {
      const std::string_view name(xcb_input_xi_device_info_name(it.data), it.data->name_len);
      if (it.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD && name.find("XTEST") != std::string_view::npos) {
        return it.data->deviceid;
      }
    }
    return 0;
  }

  // The server's state once it has handled everything sent to it so far.
  Keyboard keyboard() {
    client_->sync();
    auto& conn = client_->conn();
    Keyboard k;
    auto core =
        conn.reply<xcb_xkb_get_controls_reply_t>(xcb_xkb_get_controls(conn.get(), XCB_XKB_ID_USE_CORE_KBD));
    auto xtest = conn.reply<xcb_xkb_get_controls_reply_t>(xcb_xkb_get_controls(conn.get(), xtestKeyboard_));
    auto state = conn.reply<xcb_xkb_get_state_reply_t>(xcb_xkb_get_state(conn.get(), XCB_XKB_ID_USE_CORE_KBD));
    auto keymap = conn.reply<xcb_query_keymap_reply_t>(xcb_query_keymap(conn.get()));
    auto pointer = conn.reply<xcb_query_pointer_reply_t>(xcb_query_pointer(conn.get(), conn.root()));
    EXPECT_TRUE(core && xtest && state && keymap && pointer);
    if (!core || !xtest || !state || !keymap || !pointer) return k;
    k.coreRepeat = core->enabledControls & XCB_XKB_BOOL_CTRL_REPEAT_KEYS;
    k.xtestRepeat = xtest->enabledControls & XCB_XKB_BOOL_CTRL_REPEAT_KEYS;
    k.capsLocked = state->lockedMods & XCB_MOD_MASK_LOCK;
    for (int code = 0; code < 256; ++code) {
      if (keymap->keys[code / 8] & (1 << (code % 8))) k.keysDown.push_back(code);
    }
    k.buttons = pointer->mask & 0x1f00;
    return k;
  }

  void expectGivenBack(const Keyboard& k) {
    EXPECT_TRUE(k.coreRepeat) << "the local keyboard was left without repeat";
    EXPECT_TRUE(k.xtestRepeat) << "the XTEST keyboard was left without repeat";
    EXPECT_FALSE(k.capsLocked) << "Caps Lock was left as the remote side set it";
    EXPECT_TRUE(k.keysDown.empty()) << "a key is still down, the first " << k.keysDown.front();
    EXPECT_EQ(k.buttons, 0) << "a button is still down";
  }

  testing::Xvfb xvfb_{1280, 1024};
  std::unique_ptr<testing::TestClient> client_;
  std::uint16_t xtestKeyboard_ = 0;
};

struct Ending {
  const char* name;
  std::function<void(Injector&)> remote;  // what the remote side did
  std::function<void(Injector&)> end;     // how remote input ended
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class X11InputGivesBackAtOnce : public X11InputGivesBack, public ::testing::WithParamInterface<Ending> {};

TEST_P(X11InputGivesBackAtOnce, EverythingIsAppliedWhenTheCallReturns) {
  const Ending& e = GetParam();
  auto input = std::make_unique<Injector>();
  e.remote(*input);
  const Keyboard during = keyboard();
  // The core keyboard takes the XTEST keyboard's controls while it types.
  ASSERT_FALSE(during.coreRepeat);
  ASSERT_FALSE(during.xtestRepeat);

  e.end(*input);
  // As when the agent exits: the connection closes before a busy server
  // has read what was sent last.
  xvfb_.stop();
  input.reset();
  xvfb_.resume();
  expectGivenBack(keyboard());
}

INSTANTIATE_TEST_SUITE_P(
    Endings, X11InputGivesBackAtOnce,
    ::testing::Values(Ending{"KeysUpThenRestore",
                             [](Injector& in) {
                               ASSERT_TRUE(in.key(kKeyA, true));
                               ASSERT_TRUE(in.key(kKeyA, false));
                             },
                             [](Injector& in) { in.restoreLocks(); }},
                      Ending{"KeyAndButtonHeldThenReleaseAll",
                             [](Injector& in) {
                               ASSERT_TRUE(in.key(kKeyA, true));
                               ASSERT_TRUE(in.button(0, true));
                             },
                             [](Injector& in) { in.releaseAll(); }},
                      Ending{"CapsLockToggledThenRestore",
                             [](Injector& in) {
                               ASSERT_TRUE(in.key(kCapsLock, true));
                               ASSERT_TRUE(in.key(kCapsLock, false));
                             },
                             [](Injector& in) { in.restoreLocks(); }}),
    [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

TEST_F(X11InputGivesBack, AServerThatStoppedAnsweringGetsEverythingBackOnTheNextConnection) {
  Injector input;
  ASSERT_TRUE(input.key(kKeyA, true));
  ASSERT_TRUE(input.key(kCapsLock, true));
  ASSERT_TRUE(input.key(kCapsLock, false));
  // A press that needs an answer while the server is stopped: the wait ends
  // at its bound and the connection counts as lost.
  xvfb_.stop();
  EXPECT_FALSE(input.key(kCapsLock, true));
  xvfb_.resume();
  client_->sync();  // running again, so the new connection is not refused for being slow

  // The next connection reaches the same server, which still holds the key
  // and the settings of the lost one.
  input.releaseAll();
  expectGivenBack(keyboard());
}

// Releases asked for while no connection would take them: the caller counts
// the key and the button as up and never asks again, so the injector sends
// them itself, before whatever comes next or when remote input ends.
struct Owed {
  const char* name;
  std::function<void(Injector&)> next;
};

void PrintTo(const Owed& o, std::ostream* os) { *os << o.name; }

class X11InputOwesReleases : public X11InputGivesBack, public ::testing::WithParamInterface<Owed> {};

TEST_P(X11InputOwesReleases, AReleaseThatFoundNoConnectionGoesOutOnceOneIsThere) {
  Injector input;
  ASSERT_TRUE(input.key(kKeyA, true));
  ASSERT_TRUE(input.button(0, true));
  xvfb_.stop();
  EXPECT_FALSE(input.key(kCapsLock, true));  // waits for an answer: the connection counts as lost
  EXPECT_FALSE(input.key(kKeyA, false));
  EXPECT_FALSE(input.button(0, false));
  xvfb_.resume();
  client_->sync();

  GetParam().next(input);
  const Keyboard k = keyboard();
  EXPECT_TRUE(k.keysDown.empty()) << "the key stayed down, the first " << k.keysDown.front();
  EXPECT_EQ(k.buttons, 0) << "the button stayed down";
}

// The first remote event after the server came back may find no connection
// yet (a new one waits out a hold-off); the one that finds it counts.
bool soon(const std::function<bool()>& event) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!event()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

INSTANTIATE_TEST_SUITE_P(
    Releases, X11InputOwesReleases,
    ::testing::Values(Owed{"RemoteInputEnds",
                           [](Injector& in) {
                             EXPECT_TRUE(soon([&] { return in.usable(); }));
                             in.restoreLocks();
                           }},
                      Owed{"ThePointerMoves",
                           [](Injector& in) { EXPECT_TRUE(soon([&] { return in.moveTo(10, 10); })); }},
                      Owed{"AnotherKeyGoesDownAndUp",
                           [](Injector& in) {
                             constexpr std::uint16_t kKeyS = 1;
                             EXPECT_TRUE(soon([&] { return in.key(kKeyS, true); }));
                             EXPECT_TRUE(in.key(kKeyS, false));
                           }}),
    [](const ::testing::TestParamInfo<Owed>& info) { return std::string(info.param.name); });

TEST_F(X11InputGivesBack, AServerStartedAnewIsNotGivenWhatTheOldOneWasOwed) {
  Injector input;
  ASSERT_TRUE(input.key(kKeyA, true));
  ASSERT_TRUE(input.key(kCapsLock, true));
  ASSERT_TRUE(input.key(kCapsLock, false));
  ASSERT_TRUE(xvfb_.restart());
  connect();

  // Nothing of the old server's is on the new one: its Caps Lock is not
  // toggled back into the lock the old one had.
  input.releaseAll();
  expectGivenBack(keyboard());
  // And remote input works there as usual.
  ASSERT_TRUE(input.key(kKeyA, true));
  EXPECT_FALSE(keyboard().xtestRepeat);
  input.releaseAll();
  expectGivenBack(keyboard());
}

}  // namespace
}  // namespace input_give_back_test
}  // namespace corvane
