#include "platform/x11/injector_x11.hpp"

#include "platform/x11/keycodes_x11.hpp"

#include <xcb/xinput.h>
// The XKB header names a member after a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace corvane::platform::x11 {

namespace {

// X key codes of the evdev keymap (kernel code + 8).
constexpr std::uint8_t kCapsLock = 66;
constexpr std::uint8_t kNumLock = 77;

struct Group {
  Injector::Modifier modifier;
  std::uint8_t left, right;
};
// Shift, Control, Alt, Super (the Mac's Command position).
constexpr std::array<Group, 4> kGroups{{
    {Injector::kShift, 50, 62},
    {Injector::kControl, 37, 105},
    {Injector::kAlt, 64, 108},
    {Injector::kSuper, 133, 134},
}};

std::optional<std::size_t> groupOf(std::uint8_t keycode) {
  for (std::size_t i = 0; i < kGroups.size(); ++i) {
    if (kGroups[i].left == keycode || kGroups[i].right == keycode) return i;
  }
  return std::nullopt;
}

// The keypad keys whose symbol Num Lock chooses: 0 to 9 and the decimal key.
bool isKeypadDigit(std::uint8_t keycode) { return (keycode >= 79 && keycode <= 81) || (keycode >= 83 && keycode <= 85) ||
                                                  (keycode >= 87 && keycode <= 91); }

// Keys whose second press means nothing to X but would undo the first (a
// lock toggled back) or flicker a modifier: they are pressed once while held.
bool pressedOnce(std::uint8_t keycode) { return keycode == kCapsLock || keycode == kNumLock || groupOf(keycode); }

// Left on a server by the first connection to it: names last as long as the
// server, so a new connection that finds it reaches the server whose state
// we remember, and one that does not reaches a server started anew.
constexpr std::string_view kServerMark = "_CORVANE_INPUT_SERVER";

void setRepeatKeys(xcb_connection_t* c, std::uint16_t device, bool on) {
  // Only the enabled flag changes: with no control named in the change
  // mask, the server keeps the delays and rates as they are.
  static constexpr std::array<std::uint8_t, 32> kNoPerKeyChange{};
  xcb_xkb_set_controls(c, device, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, XCB_XKB_BOOL_CTRL_REPEAT_KEYS,
                       on ? XCB_XKB_BOOL_CTRL_REPEAT_KEYS : 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                       kNoPerKeyChange.data());
}

bool repeatKeysOn(const xcb_xkb_get_controls_reply_t& r) {
  return (r.enabledControls & XCB_XKB_BOOL_CTRL_REPEAT_KEYS) != 0;
}

}  // namespace

Injector::Injector() {
  for (std::size_t i = 0; i < kGroups.size(); ++i) groupKey_[i] = kGroups[i].left;
}

Injector::~Injector() {
  std::lock_guard lock(mutex_);
  if (xtest_ != 1 || !owesServer()) return;
  for (int attempt = 0; attempt < 2 && ready(); ++attempt) {
    if (releaseAllLocked() || conn_->ok()) return;
  }
}

bool Injector::usable() {
  std::lock_guard lock(mutex_);
  return ready();
}

bool Injector::owesServer() const {
  return !keys_.empty() || !buttons_.empty() || repeatOff_ || capsFlipped_ || capsBefore_ || !releasedKeys_.empty() ||
         !releasedButtons_.empty();
}

void Injector::forgetServerState() {
  xtestRepeat_.reset();
  localRepeat_.reset();
  repeatOff_ = false;
  keys_.clear();
  buttons_.clear();
  capsBefore_.reset();
  capsFlipped_ = false;
  releasedKeys_.clear();
  releasedButtons_.clear();
  owedKeyUps_.clear();
  owedButtonUps_.clear();
}

bool Injector::ready() {
  auto current = slot_.get();
  if (!current) return false;
  if (current != conn_) {
    // The lost connection is closed before anything goes out on the new
    // one: the server drops what it had not read of a closed connection,
    // so nothing sent on the old one can take effect after the new one's.
    conn_ = std::move(current);
    xtest_ = -1;
    xkb_ = false;
    numLockMask_ = XCB_MOD_MASK_2;
    xtestKeyboard_.reset();
  }
  if (xtest_ < 0) {
    xtest_ = 0;
    if (conn_->hasExtension(&xcb_test_id)) {
      auto version = conn_->reply<xcb_test_get_version_reply_t>(xcb_test_get_version(conn_->get(), 2, 2));
      xtest_ = version ? 1 : 0;
    }
    if (xtest_ == 1) setUp();
  }
  // A server that stopped reading has a full socket: a request queued now
  // could hold the caller inside xcb.
  return xtest_ == 1 && conn_->ok() && conn_->writable();
}

void Injector::setUp() {
  xcb_connection_t* c = conn_->get();

  // Is this the server we left something on? Asked before the mark is made;
  // only a clear "no" forgets, since a server that did not answer is lost
  // again anyway.
  const auto markLength = static_cast<std::uint16_t>(kServerMark.size());
  auto seen = xcb_intern_atom(c, 1, markLength, kServerMark.data());
  auto made = xcb_intern_atom(c, 0, markLength, kServerMark.data());
  auto seenReply = conn_->reply<xcb_intern_atom_reply_t>(seen);
  auto madeReply = conn_->reply<xcb_intern_atom_reply_t>(made);
  if (!conn_->ok()) return;
  if (seenReply && seenReply->atom == XCB_ATOM_NONE) {
    forgetServerState();
  } else {
    // Releases sent on the lost connection may never have been read.
    for (std::uint8_t code : releasedKeys_) fake(XCB_KEY_RELEASE, code);
    for (std::uint8_t b : releasedButtons_) fake(XCB_BUTTON_RELEASE, b);
  }

  if (conn_->hasExtension(&xcb_xkb_id)) {
    auto use = conn_->reply<xcb_xkb_use_extension_reply_t>(xcb_xkb_use_extension(c, 1, 0));
    xkb_ = use && use->supported;
  }

  // The modifier Num Lock locks (Mod2 in every common keymap).
  if (auto map = conn_->reply<xcb_get_modifier_mapping_reply_t>(xcb_get_modifier_mapping(c))) {
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map.get());
    const int perModifier = map->keycodes_per_modifier;
    for (int mod = 0; mod < 8; ++mod) {
      for (int i = 0; i < perModifier; ++i) {
        if (codes[mod * perModifier + i] == kNumLock) numLockMask_ = static_cast<std::uint8_t>(1u << mod);
      }
    }
  }

  // Our presses must not repeat by themselves: switch the server's repeat
  // off for the XTEST keyboard only.
  if (!xkb_ || !conn_->hasExtension(&xcb_input_id)) return;
  auto version = conn_->reply<xcb_input_xi_query_version_reply_t>(xcb_input_xi_query_version(c, 2, 0));
  if (!version) return;
  auto devices = conn_->reply<xcb_input_xi_query_device_reply_t>(xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL));
  if (!devices) return;
  for (auto it = xcb_input_xi_query_device_infos_iterator(devices.get()); it.rem; xcb_input_xi_device_info_next(&it)) {
    const std::string_view name(xcb_input_xi_device_info_name(it.data), it.data->name_len);
    if (it.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD && name.find("XTEST") != std::string_view::npos) {
      xtestKeyboard_ = it.data->deviceid;
      break;
    }
  }
  if (!xtestKeyboard_) return;
  // While we keep its repeat off, what it says is our own setting, not the
  // one to give back.
  if (repeatOff_) return;
  auto controls = conn_->reply<xcb_xkb_get_controls_reply_t>(xcb_xkb_get_controls(c, *xtestKeyboard_));
  if (!controls) {
    xtestKeyboard_.reset();
    return;
  }
  xtestRepeat_ = repeatKeysOn(*controls);
}

void Injector::repeatOffForRemoteKeys() {
  if (repeatOff_ || !xtestKeyboard_ || !xtestRepeat_.value_or(false)) return;
  xcb_connection_t* c = conn_->get();
  // What the core keyboard says now is the local keyboard's setting.
  auto core = conn_->reply<xcb_xkb_get_controls_reply_t>(xcb_xkb_get_controls(c, XCB_XKB_ID_USE_CORE_KBD));
  if (!core && !conn_->ok()) return;  // nothing more goes out on this connection
  // Without an answer, the XTEST keyboard's own setting stands for the
  // local one: the server hands the core keyboard's settings to every
  // keyboard on it.
  localRepeat_ = core ? repeatKeysOn(*core) : *xtestRepeat_;
  setRepeatKeys(c, *xtestKeyboard_, false);
  repeatOff_ = true;
}

bool Injector::fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
  if (!conn_ || !conn_->ok()) return false;
  xcb_test_fake_input(conn_->get(), type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? conn_->root() : XCB_NONE,
                      x, y, 0);
  return true;
}

bool Injector::flush() { return conn_ && conn_->flush(); }

std::uint8_t Injector::restingModifiers() const {
  std::uint8_t held = 0;
  for (const Group& g : kGroups) {
    if (keys_.contains(g.left) || keys_.contains(g.right)) held |= g.modifier;
  }
  return held;
}

Injector::Undo Injector::matchModifiers(std::uint8_t wanted, std::uint8_t except) {
  Undo undo;
  for (std::size_t i = 0; i < kGroups.size(); ++i) {
    const Group& g = kGroups[i];
    if (g.modifier & except) continue;
    const bool want = (wanted & g.modifier) != 0;
    const bool left = keys_.contains(g.left), right = keys_.contains(g.right);
    if (want && !left && !right) {
      fake(XCB_KEY_PRESS, groupKey_[i]);
      undo.emplace_back(groupKey_[i], false);
    } else if (!want) {
      for (std::uint8_t code : {g.left, g.right}) {
        if (!keys_.contains(code)) continue;
        fake(XCB_KEY_RELEASE, code);
        undo.emplace_back(code, true);
      }
    }
  }
  return undo;
}

void Injector::undo(const Undo& undo) {
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) fake(it->second ? XCB_KEY_PRESS : XCB_KEY_RELEASE, it->first);
}

std::optional<std::uint8_t> Injector::lockedMods() {
  if (!xkb_) return std::nullopt;
  auto state = conn_->reply<xcb_xkb_get_state_reply_t>(xcb_xkb_get_state(conn_->get(), XCB_XKB_ID_USE_CORE_KBD));
  if (!state) return std::nullopt;
  return state->lockedMods;
}

bool Injector::numLockOff() {
  auto locked = lockedMods();
  return locked && !(*locked & numLockMask_);
}

void Injector::lockMods(std::uint8_t mask, bool locked) {
  // On the core keyboard the server applies it to every keyboard attached.
  xcb_xkb_latch_lock_state(conn_->get(), XCB_XKB_ID_USE_CORE_KBD, mask, locked ? mask : 0, 0, 0, 0, 0, 0);
}

bool Injector::key(std::uint16_t virtualKey, bool down, Modifiers modifiers) {
  auto keycode = xKeycodeForVirtualKey(virtualKey);
  if (!keycode) return false;
  std::lock_guard lock(mutex_);
  const std::uint8_t code = *keycode;
  if (!down) {
    // A release the server did not get, since the connection was lost on
    // the way, goes out once more on a new one: a key must not stay down.
    for (int attempt = 0; attempt < 2 && ready(); ++attempt) {
      settleOwedLocked();
      if (keyUpLocked(code)) {
        owedKeyUps_.erase(code);
        return true;
      }
      if (conn_->ok()) break;
    }
    if (keys_.contains(code)) owedKeyUps_.insert(code);
    return false;
  }
  if (!ready()) return false;
  settleOwedLocked();
  const auto group = groupOf(code);

  if (keys_.contains(code) && pressedOnce(code)) return true;  // already in effect

  // The questions come first: a server that stops answering then leaves
  // nothing half done, such as a modifier lifted for a press that never
  // went out.
  const bool keypad = isKeypadDigit(code);
  const bool unlockNumLock = keypad && numLockOff();
  std::optional<bool> capsNow;
  if (code == kCapsLock) {
    if (auto locked = lockedMods()) capsNow = (*locked & XCB_MOD_MASK_LOCK) != 0;
  }
  repeatOffForRemoteKeys();
  if (!conn_->ok()) return false;

  if (group) groupKey_[*group] = code;
  if (capsNow) {
    // An earlier remote press whose outcome was never read: now it can be.
    if (capsBefore_ && *capsBefore_ != *capsNow) capsFlipped_ = !capsFlipped_;
    capsBefore_ = capsNow;
  }
  Undo adjusted;
  if (modifiers || keypad) {
    std::uint8_t wanted = modifiers.value_or(restingModifiers());
    if (keypad) wanted &= static_cast<std::uint8_t>(~kShift);
    adjusted = matchModifiers(wanted, group ? kGroups[*group].modifier : 0);
  }
  if (unlockNumLock) lockMods(numLockMask_, true);
  // A key already down comes up first, so the new press counts.
  if (keys_.contains(code)) fake(XCB_KEY_RELEASE, code);
  fake(XCB_KEY_PRESS, code);
  keys_.insert(code);
  releasedKeys_.erase(code);

  if (unlockNumLock) lockMods(numLockMask_, false);
  undo(adjusted);
  return flush();
}

bool Injector::keyUpLocked(std::uint8_t code) {
  // A keypad digit comes up as the digit it went down as.
  const bool lockNumLock = isKeypadDigit(code) && keys_.contains(code) && numLockOff();
  if (!conn_->ok()) return false;
  if (lockNumLock) lockMods(numLockMask_, true);
  fake(XCB_KEY_RELEASE, code);
  if (lockNumLock) lockMods(numLockMask_, false);
  if (!flush()) return false;
  keys_.erase(code);
  releasedKeys_.insert(code);
  if (code == kCapsLock) notePendingCaps();
  return true;
}

void Injector::notePendingCaps() {
  if (!capsBefore_ || keys_.contains(kCapsLock)) return;
  // Unanswered, it stays pending for the next look.
  auto now = lockedMods();
  if (!now) return;
  if (((*now & XCB_MOD_MASK_LOCK) != 0) != *capsBefore_) capsFlipped_ = !capsFlipped_;
  capsBefore_.reset();
}

void Injector::fakeMotion(std::int32_t x, std::int32_t y) {
  const auto cx = static_cast<std::int16_t>(std::clamp<std::int32_t>(x, INT16_MIN, INT16_MAX));
  const auto cy = static_cast<std::int16_t>(std::clamp<std::int32_t>(y, INT16_MIN, INT16_MAX));
  fake(XCB_MOTION_NOTIFY, 0, cx, cy);
}

bool Injector::buttonUpLocked(std::uint8_t xButton) {
  fake(XCB_BUTTON_RELEASE, xButton);
  if (!flush()) return false;
  buttons_.erase(xButton);
  releasedButtons_.insert(xButton);
  return true;
}

bool Injector::settleOwedLocked() {
  for (auto it = owedKeyUps_.begin(); it != owedKeyUps_.end();) {
    if (keys_.contains(*it) && !keyUpLocked(*it)) return false;
    it = owedKeyUps_.erase(it);
  }
  for (auto it = owedButtonUps_.begin(); it != owedButtonUps_.end();) {
    if (buttons_.contains(*it) && !buttonUpLocked(*it)) return false;
    it = owedButtonUps_.erase(it);
  }
  return true;
}

bool Injector::moveTo(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mutex_);
  if (!ready()) return false;
  settleOwedLocked();
  fakeMotion(x, y);
  return flush();
}

bool Injector::button(int w3cButton, bool down, Modifiers modifiers,
                      std::optional<std::pair<std::int32_t, std::int32_t>> at) {
  if (w3cButton < 0 || w3cButton > 2) return false;
  std::lock_guard lock(mutex_);
  const auto xButton = static_cast<std::uint8_t>(w3cButton + 1);
  // A release goes out once more on a new connection, as for keys.
  for (int attempt = 0; attempt < (down ? 1 : 2) && ready(); ++attempt) {
    settleOwedLocked();
    if (at) fakeMotion(at->first, at->second);
    Undo adjusted;
    if (modifiers) adjusted = matchModifiers(*modifiers, 0);
    if (down) {
      // A second press of a held button: X shows it as a release and a press.
      if (buttons_.contains(xButton)) fake(XCB_BUTTON_RELEASE, xButton);
      fake(XCB_BUTTON_PRESS, xButton);
    } else {
      fake(XCB_BUTTON_RELEASE, xButton);
    }
    undo(adjusted);
    if (!flush()) continue;
    if (down) {
      buttons_.insert(xButton);
      releasedButtons_.erase(xButton);
    } else {
      buttons_.erase(xButton);
      releasedButtons_.insert(xButton);
      owedButtonUps_.erase(xButton);
    }
    return true;
  }
  if (!down && buttons_.contains(xButton)) owedButtonUps_.insert(xButton);
  return false;
}

bool Injector::wheel(std::int32_t clicks, Modifiers modifiers) {
  std::lock_guard lock(mutex_);
  if (!ready()) return false;
  settleOwedLocked();
  if (clicks == 0) return true;
  Undo adjusted;
  if (modifiers) adjusted = matchModifiers(*modifiers, 0);
  const std::uint8_t detail = clicks > 0 ? 4 : 5;
  for (std::int64_t i = 0; i < std::abs(std::int64_t{clicks}); ++i) {
    fake(XCB_BUTTON_PRESS, detail);
    fake(XCB_BUTTON_RELEASE, detail);
  }
  undo(adjusted);
  return flush();
}

void Injector::restoreLocks() {
  std::lock_guard lock(mutex_);
  // Once more on a new connection when the server stopped answering on
  // this one; one that answered has had its say.
  for (int attempt = 0; attempt < 2 && ready(); ++attempt) {
    // Releases owed from a time without a connection end with the input.
    if (settleOwedLocked() && restoreLocksLocked()) return;
    if (conn_->ok()) return;
  }
}

bool Injector::restoreLocksLocked() {
  xcb_connection_t* c = conn_->get();
  notePendingCaps();
  bool sentLock = false;
  if (capsFlipped_) {
    if (auto locked = lockedMods()) {
      lockMods(XCB_MOD_MASK_LOCK, (*locked & XCB_MOD_MASK_LOCK) == 0);
      sentLock = true;
      // Not sent again after this: a toggle applied twice is undone.
      capsFlipped_ = false;
    }
  }
  if (!conn_->ok()) return false;

  // What is sent here counts once the server answers what comes after it
  // (it handles one connection's requests in order). Until then it may be
  // lost: the server drops what it had not read of a connection that is
  // gone, which is what becomes of the last requests of a client that
  // exits right after a flush.
  const bool giveRepeat = repeatOff_ && xtestKeyboard_;
  if (!giveRepeat) {
    if (!sentLock && releasedKeys_.empty() && releasedButtons_.empty()) return true;  // nothing to confirm
    if (!conn_->reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c))) return false;
    releasedKeys_.clear();
    releasedButtons_.clear();
    return true;
  }
  // The XTEST keyboard's own setting, then the core keyboard's, which the
  // server hands on to every keyboard attached to it: the core keyboard
  // took the XTEST keyboard's "off" when our keys typed, and a local
  // keyboard that types later gives the core keyboard its own.
  const bool local = localRepeat_.value_or(*xtestRepeat_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    setRepeatKeys(c, *xtestKeyboard_, true);
    if (local) setRepeatKeys(c, XCB_XKB_ID_USE_CORE_KBD, true);
    auto xtestCookie = xcb_xkb_get_controls(c, *xtestKeyboard_);
    auto coreCookie = xcb_xkb_get_controls(c, XCB_XKB_ID_USE_CORE_KBD);
    auto xtest = conn_->reply<xcb_xkb_get_controls_reply_t>(xtestCookie);
    if (!xtest) {
      xcb_discard_reply(c, coreCookie.sequence);
      return false;
    }
    auto core = conn_->reply<xcb_xkb_get_controls_reply_t>(coreCookie);
    if (!core) return false;
    releasedKeys_.clear();
    releasedButtons_.clear();
    if (repeatKeysOn(*xtest) && (!local || repeatKeysOn(*core))) {
      repeatOff_ = false;
      localRepeat_.reset();
      return true;
    }
    // Read back otherwise (a keyboard switch in between): set once more.
  }
  return false;
}

void Injector::releaseAll() {
  std::lock_guard lock(mutex_);
  for (int attempt = 0; attempt < 2 && ready(); ++attempt) {
    if (releaseAllLocked() || conn_->ok()) return;
  }
}

bool Injector::releaseAllLocked() {
  for (std::uint8_t code : keys_) {
    fake(XCB_KEY_RELEASE, code);
    releasedKeys_.insert(code);
  }
  keys_.clear();
  for (std::uint8_t b : buttons_) {
    fake(XCB_BUTTON_RELEASE, b);
    releasedButtons_.insert(b);
  }
  buttons_.clear();
  // Its round trip is also the proof that the releases arrived.
  return restoreLocksLocked();
}

}  // namespace corvane::platform::x11
