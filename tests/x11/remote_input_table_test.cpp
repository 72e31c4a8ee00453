// Remote input through the agent binary as an X application receives it: a
// recording test window on a server of each case's own, one table of cases.
// Every case ends the agent and then checks that the local keyboard is as it
// was before the case: nothing held, the locks as they were, the local
// keyboard's repeat untouched.

#include "tests/x11/agent_session.hpp"
#include "tests/x11/test_window.hpp"
#include "tests/x11/xvfb.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb_keysyms.h>
// The XKB header names a member after a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <csignal>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace corvane {
namespace remote_input_table_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kChannelA = "6f1c2f4e-8d1b-4b7a-9c3e-0a1b2c3d4e5f";
constexpr const char* kChannelB = "7a2d3e5f-9e2c-4c8b-8d4f-1b2c3d4e5f60";

// One step of a case.
struct Hold {
  std::chrono::milliseconds duration;
};
enum class Ending { EndOfInput, Stop, Terminate };
using Step = std::variant<json, Hold>;

json key(const char* code, const char* action, const char* channel = nullptr) {
  json k{{"type", "key"}, {"code", code}, {"action", action}};
  if (channel) k["channel"] = channel;
  return k;
}
// A press and its release.
std::vector<Step> tap(const char* code, const char* channel = nullptr) {
  return {key(code, "down", channel), key(code, "up", channel)};
}
json wheel(int delta) { return {{"type", "wheel"}, {"delta", delta}}; }
// Over the middle of the window (the 1280x1024 screen's own point 300,250).
json pointer(const char* action, int button) {
  return {{"type", "pointer"}, {"action", action}, {"x", 300.0 / 1279}, {"y", 250.0 / 1023}, {"button", button}};
}

std::vector<Step> steps(std::initializer_list<std::variant<Step, std::vector<Step>>> parts) {
  std::vector<Step> all;
  for (const auto& part : parts) {
    if (const auto* one = std::get_if<Step>(&part)) {
      all.push_back(*one);
    } else {
      const auto& many = std::get<std::vector<Step>>(part);
      all.insert(all.end(), many.begin(), many.end());
    }
  }
  return all;
}

struct Case {
  const char* name;
  std::uint8_t locked = 0;  // lock state the local user left before the case
  bool twoChannels = false;
  std::vector<Step> steps;
  // Key and button presses as the window reads them: the symbol, then after
  // "/" the modifiers of the event (S Shift, L Lock, C Control, 2 Num Lock,
  // 4 Super). Buttons are "b1".."b5".
  std::vector<std::string> presses;
  Ending ending = Ending::EndOfInput;
};

// Named by its name in test listings.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string symbolName(xcb_keysym_t s) {
  if (s >= 0x20 && s <= 0x7e) return std::string(1, static_cast<char>(s));
  if (s >= 0xffb0 && s <= 0xffb9) return "KP_" + std::to_string(s - 0xffb0);
  switch (s) {
    case 0xffae: return "KP_Decimal";
    case 0xff9c: return "KP_End";
    case 0xff9d: return "KP_Begin";
    case 0xff9f: return "KP_Delete";
    case 0xffe1: return "Shift_L";
    case 0xffe3: return "Control_L";
    case 0xffe5: return "Caps_Lock";
    case 0xffeb: return "Super_L";
    case 0xffc9: return "F12";
    default: {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%x", s);
      return hex;
    }
  }
}

std::string modifierLetters(std::uint16_t state) {
  std::string m;
  if (state & XCB_MOD_MASK_SHIFT) m += 'S';
  if (state & XCB_MOD_MASK_LOCK) m += 'L';
  if (state & XCB_MOD_MASK_CONTROL) m += 'C';
  if (state & XCB_MOD_MASK_2) m += '2';
  if (state & XCB_MOD_MASK_4) m += '4';
  return m.empty() ? "" : "/" + m;
}

// The symbol an application reads, by the core rules: Num Lock picks the
// second symbol of a keypad key unless Shift is down; otherwise Shift picks
// it, and Lock capitalises a letter.
xcb_keysym_t readSymbol(xcb_key_symbols_t* symbols, xcb_keycode_t code, std::uint16_t state) {
  const xcb_keysym_t first = xcb_key_symbols_get_keysym(symbols, code, 0);
  const xcb_keysym_t second = xcb_key_symbols_get_keysym(symbols, code, 1);
  const bool shift = state & XCB_MOD_MASK_SHIFT;
  if ((state & XCB_MOD_MASK_2) && xcb_is_keypad_key(second)) return shift ? first : second;
  if (shift && second) return second;
  if ((state & XCB_MOD_MASK_LOCK) && first >= 'a' && first <= 'z') return first - 'a' + 'A';
  return first;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all{
      {.name = "HeldShiftCapitalisesTheNextKey",
       .steps = steps({key("ShiftLeft", "down"), tap("KeyA"), key("ShiftLeft", "up"), tap("KeyA")}),
       .presses = {"Shift_L", "A/S", "a"}},
      {.name = "WheelArrivesWithoutHeldControlWhichIsHeldAgainAfter",
       .steps = steps({key("ControlLeft", "down"), wheel(100), tap("KeyC")}),
       .presses = {"Control_L", "b5", "Control_L", "c/C"}},
      {.name = "WheelArrivesWithoutHeldSuper",
       .steps = steps({key("MetaLeft", "down"), wheel(-100)}),
       .presses = {"Super_L", "b4", "Super_L"}},
      {.name = "EveryDownOfAHeldKeyIsAPress",
       .steps = steps({key("KeyA", "down"), key("KeyA", "down"), key("KeyA", "down"), key("KeyA", "down"),
                       key("KeyA", "down"), key("KeyA", "up")}),
       .presses = {"a", "a", "a", "a", "a"}},
      // Longer than the server's repeat delay (660 ms).
      {.name = "AHeldKeyDoesNotRepeatByItself",
       .steps = steps({key("KeyA", "down"), Hold{800ms}, key("KeyA", "up")}),
       .presses = {"a"}},
      {.name = "EveryDownOfAHeldButtonIsAPress",
       .steps = steps({pointer("down", 0), pointer("down", 0), pointer("up", 0)}),
       .presses = {"b1", "b1"}},
      {.name = "KeypadGivesDigitsWithNumLockOff",
       .steps = steps({tap("Numpad1"), tap("Numpad5"), tap("NumpadDecimal"), tap("KeyA")}),
       .presses = {"KP_1/2", "KP_5/2", "KP_Decimal/2", "a"}},
      {.name = "KeypadGivesDigitsWithNumLockOn",
       .locked = XCB_MOD_MASK_2,
       .steps = steps({tap("Numpad1"), tap("Numpad5"), tap("NumpadDecimal")}),
       .presses = {"KP_1/2", "KP_5/2", "KP_Decimal/2"}},
      {.name = "ShiftAndAKeypadKeyGiveTheDigit",
       .steps = steps({key("ShiftLeft", "down"), tap("Numpad1"), tap("KeyA")}),
       .presses = {"Shift_L", "KP_1/2", "Shift_L", "A/S"}},
      {.name = "CapsLockIsPutBackAtStop",
       .steps = steps({tap("CapsLock"), tap("KeyA")}),
       .presses = {"Caps_Lock", "A/L"},
       .ending = Ending::Stop},
      {.name = "CapsLockTheLocalUserLeftOnIsPutBackAtEndOfInput",
       .locked = XCB_MOD_MASK_LOCK,
       .steps = steps({tap("CapsLock"), tap("KeyA")}),
       .presses = {"Caps_Lock/L", "a"}},
      {.name = "CapsLockStillHeldAtEndOfInputIsPutBack",
       .steps = steps({key("CapsLock", "down"), tap("KeyA")}),
       .presses = {"Caps_Lock", "A/L"}},
      {.name = "CapsLockIsPutBackAtTermination",
       .steps = steps({tap("CapsLock"), tap("KeyA")}),
       .presses = {"Caps_Lock", "A/L"},
       .ending = Ending::Terminate},
      {.name = "WheelTurningBackScrollsAtOnce",
       .steps = steps({pointer("move", 0), wheel(99), wheel(-100), wheel(40), wheel(40), wheel(40)}),
       .presses = {"b4", "b5"}},
      {.name = "KeysAndButtonsHeldAtEndOfInputAreReleased",
       .steps = steps({key("ShiftLeft", "down"), key("KeyA", "down"), pointer("down", 0), pointer("down", 2)}),
       .presses = {"Shift_L", "A/S", "b1/S", "b3/S"}},
      {.name = "KeysAndButtonsHeldAtStopAreReleased",
       .steps = steps({key("ControlLeft", "down"), key("KeyA", "down"), pointer("down", 2)}),
       .presses = {"Control_L", "a/C", "b3/C"},
       .ending = Ending::Stop},
      {.name = "KeysAndButtonsHeldAtTerminationAreReleased",
       .steps = steps({key("ShiftLeft", "down"), key("KeyA", "down"), pointer("down", 0), pointer("down", 2)}),
       .presses = {"Shift_L", "A/S", "b1/S", "b3/S"},
       .ending = Ending::Terminate},
      {.name = "EachChannelsKeysHaveItsOwnModifiers",
       .twoChannels = true,
       .steps = steps({key("ShiftLeft", "down", kChannelA), tap("KeyA", kChannelB), tap("KeyB", kChannelA)}),
       .presses = {"Shift_L", "a", "Shift_L", "B/S"}},
  };
  return all;
}

struct LocalKeyboard {
  std::uint8_t locked = 0;
  bool repeat = false;
  std::uint16_t repeatDelay = 0, repeatInterval = 0;
  bool coreAutoRepeat = false;
  std::vector<int> keysDown;
  std::uint16_t buttons = 0;
  friend bool operator==(const LocalKeyboard&, const LocalKeyboard&) = default;
};

class RemoteInputTable : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.running());
    client_ = std::make_unique<testing::TestClient>();
    auto& conn = client_->conn();
    auto use = conn.reply<xcb_xkb_use_extension_reply_t>(xcb_xkb_use_extension(conn.get(), 1, 0));
    ASSERT_TRUE(use && use->supported);
    window_ = client_->createWindow(0, 0, 1280, 1024, 0x808080);
    client_->focus(window_);
    symbols_ = xcb_key_symbols_alloc(conn.get());
  }
  void TearDown() override {
    if (symbols_) xcb_key_symbols_free(symbols_);
  }

  LocalKeyboard local() {
    auto& conn = client_->conn();
    LocalKeyboard k;
    auto state = conn.reply<xcb_xkb_get_state_reply_t>(xcb_xkb_get_state(conn.get(), XCB_XKB_ID_USE_CORE_KBD));
    auto controls =
        conn.reply<xcb_xkb_get_controls_reply_t>(xcb_xkb_get_controls(conn.get(), XCB_XKB_ID_USE_CORE_KBD));
    auto core = conn.reply<xcb_get_keyboard_control_reply_t>(xcb_get_keyboard_control(conn.get()));
    auto keymap = conn.reply<xcb_query_keymap_reply_t>(xcb_query_keymap(conn.get()));
    auto pointerState = conn.reply<xcb_query_pointer_reply_t>(xcb_query_pointer(conn.get(), conn.root()));
    EXPECT_TRUE(state && controls && core && keymap && pointerState);
    if (!state || !controls || !core || !keymap || !pointerState) return k;
    k.locked = state->lockedMods;
    k.repeat = controls->enabledControls & XCB_XKB_BOOL_CTRL_REPEAT_KEYS;
    k.repeatDelay = controls->repeatDelay;
    k.repeatInterval = controls->repeatInterval;
    k.coreAutoRepeat = core->global_auto_repeat == XCB_AUTO_REPEAT_MODE_ON;
    for (int code = 0; code < 256; ++code) {
      if (keymap->keys[code / 8] & (1 << (code % 8))) k.keysDown.push_back(code);
    }
    k.buttons = pointerState->mask & 0x1f00;
    return k;
  }

  void start(testing::AgentSession& agent, const char* channel) {
    json start{{"type", "start"}, {"control", true}, {"audio", false}};
    if (channel) start["channel"] = channel;
    agent.send(start);
    for (int i = 0; i < 50; ++i) {
      auto frame = agent.next("frame");
      ASSERT_TRUE(frame) << "no frame";
      if (!channel || frame->value("channel", "") == channel) return;
    }
    FAIL() << "no frame of channel " << channel;
  }

  // Every key and button press the window got until `until` (a press of that
  // symbol, not included) or until nothing came for a while.
  std::vector<std::string> presses(const std::string& until = {}) {
    std::vector<std::string> seen;
    while (auto e = client_->waitFor(
               [](const xcb_generic_event_t& ev) {
                 const auto type = ev.response_type & 0x7f;
                 return type == XCB_KEY_PRESS || type == XCB_BUTTON_PRESS;
               },
               until.empty() ? 300ms : 3000ms)) {
      std::string token;
      if ((e->response_type & 0x7f) == XCB_KEY_PRESS) {
        const auto* k = reinterpret_cast<const xcb_key_press_event_t*>(e.get());
        token = symbolName(readSymbol(symbols_, k->detail, k->state));
        if (token == until) return seen;
        token += modifierLetters(k->state);
      } else {
        const auto* b = reinterpret_cast<const xcb_button_press_event_t*>(e.get());
        token = "b" + std::to_string(b->detail) + modifierLetters(b->state);
      }
      seen.push_back(token);
    }
    if (!until.empty()) ADD_FAILURE() << "the marker " << until << " never came";
    return seen;
  }

  testing::Xvfb xvfb_{1280, 1024};
  std::unique_ptr<testing::TestClient> client_;
  std::uint32_t window_ = 0;
  xcb_key_symbols_t* symbols_ = nullptr;
};

TEST_P(RemoteInputTable, ArrivesAsTheRemoteKeyboardAndMouseMeantAndLeavesTheLocalKeyboardAsItWas) {
  const Case& c = GetParam();
  auto& conn = client_->conn();
  // The local user's locks, as they left them.
  xcb_xkb_latch_lock_state(conn.get(), XCB_XKB_ID_USE_CORE_KBD, 0xff, c.locked, 0, 0, 0, 0, 0);
  client_->sync();
  const LocalKeyboard before = local();
  ASSERT_EQ(before.locked, c.locked);
  ASSERT_TRUE(before.keysDown.empty());
  ASSERT_TRUE(before.repeat && before.coreAutoRepeat);

  testing::AgentSession agent(c.twoChannels ? std::vector<std::string>{"--multi-capture"}
                                            : std::vector<std::string>{});
  if (c.twoChannels) {
    start(agent, kChannelA);
    start(agent, kChannelB);
  } else {
    start(agent, nullptr);
  }
  json move = pointer("move", 0);
  if (c.twoChannels) move["channel"] = kChannelA;
  agent.send(move);

  for (const Step& step : c.steps) {
    if (const auto* hold = std::get_if<Hold>(&step)) {
      std::this_thread::sleep_for(hold->duration);
    } else {
      agent.send(std::get<json>(step));
    }
  }

  std::vector<std::string> got;
  if (c.ending != Ending::EndOfInput) {
    got = presses();  // quiet for a while: everything posted has arrived
    if (c.ending == Ending::Stop) {
      agent.send({{"type", "stop"}});
    } else {
      agent.process().kill(SIGTERM);
    }
    auto exit = agent.process().waitForExit(5s);
    ASSERT_TRUE(exit && exit->exitedWith(0));
  } else {
    // A marker key shows where the case's own input ends.
    const char* channel = c.twoChannels ? kChannelA : nullptr;
    agent.send(key("F12", "down", channel));
    agent.send(key("F12", "up", channel));
    got = presses("F12");
    agent.process().closeStdin();
    auto exit = agent.process().waitForExit(5s);
    ASSERT_TRUE(exit && exit->exitedWith(0));
  }
  EXPECT_EQ(got, c.presses);

  // The server takes requests of different clients in no set order, so the
  // agent's last ones may still wait behind ours for a moment.
  LocalKeyboard after = local();
  for (auto deadline = std::chrono::steady_clock::now() + 2s;
       !(after == before) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
    after = local();
  }
  EXPECT_EQ(after.locked, before.locked) << "a lock changed for the local user";
  EXPECT_TRUE(after.keysDown.empty()) << "a key is still down, the first " << after.keysDown.front();
  EXPECT_EQ(after.buttons, 0) << "a button is still down";
  EXPECT_EQ(after.repeat, before.repeat);
  EXPECT_EQ(after.repeatDelay, before.repeatDelay);
  EXPECT_EQ(after.repeatInterval, before.repeatInterval);
  EXPECT_EQ(after.coreAutoRepeat, before.coreAutoRepeat);
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoteInputTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace remote_input_table_test
}  // namespace corvane
