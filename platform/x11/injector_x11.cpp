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

}  // namespace

Injector::Injector() {
  for (std::size_t i = 0; i < kGroups.size(); ++i) groupKey_[i] = kGroups[i].left;
}

Injector::~Injector() {
  std::lock_guard lock(mutex_);
  if (xtest_ != 1 || !conn_ || !conn_->ok()) return;
  releaseAllLocked();
  flush();
}

bool Injector::usable() {
  std::lock_guard lock(mutex_);
  return ready();
}

bool Injector::ready() {
  auto current = slot_.get();
  if (!current) return false;
  if (current != conn_) {
    // A new server holds nothing of ours and knows nothing of what we set.
    conn_ = std::move(current);
    xtest_ = -1;
    xkb_ = false;
    numLockMask_ = XCB_MOD_MASK_2;
    xtestKeyboard_.reset();
    xtestControls_.reset();
    coreControls_.reset();
    repeatOff_ = false;
    keys_.clear();
    buttons_.clear();
    capsBefore_.reset();
    capsFlipped_ = false;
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
  xtestControls_ = conn_->reply<xcb_xkb_get_controls_reply_t>(xcb_xkb_get_controls(c, *xtestKeyboard_));
  if (!xtestControls_) {
    xtestKeyboard_.reset();
    return;
  }
}

namespace {

void setRepeatKeys(xcb_connection_t* c, std::uint16_t device, const xcb_xkb_get_controls_reply_t& r, bool on) {
  xcb_xkb_set_controls(c, device, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, XCB_XKB_BOOL_CTRL_REPEAT_KEYS,
                       on ? XCB_XKB_BOOL_CTRL_REPEAT_KEYS : 0, 0, r.repeatDelay, r.repeatInterval, r.slowKeysDelay,
                       r.debounceDelay, r.mouseKeysDelay, r.mouseKeysInterval, r.mouseKeysTimeToMax,
                       r.mouseKeysMaxSpeed, r.mouseKeysCurve, r.accessXTimeout, r.accessXTimeoutMask,
                       r.accessXTimeoutValues, r.accessXTimeoutOptionsMask, r.accessXTimeoutOptionsValues,
                       r.perKeyRepeat);
}

bool repeatKeysOn(const xcb_xkb_get_controls_reply_t& r) {
  return (r.enabledControls & XCB_XKB_BOOL_CTRL_REPEAT_KEYS) != 0;
}

}  // namespace

void Injector::setXtestRepeat(bool on) {
  if (!xtestKeyboard_ || !xtestControls_ || !repeatKeysOn(*xtestControls_) || repeatOff_ == !on) return;
  xcb_connection_t* c = conn_->get();
  if (!on) {
    // What the core keyboard says now is the local keyboard's setting.
    coreControls_ = conn_->reply<xcb_xkb_get_controls_reply_t>(xcb_xkb_get_controls(c, XCB_XKB_ID_USE_CORE_KBD));
    setRepeatKeys(c, *xtestKeyboard_, *xtestControls_, false);
    repeatOff_ = true;
    return;
  }
  setRepeatKeys(c, *xtestKeyboard_, *xtestControls_, true);
  repeatOff_ = false;
  // The core keyboard took the XTEST keyboard's controls while remote keys
  // typed; give it back the setting it had (the server hands a setting of
  // the core keyboard on to the keyboards attached to it, which had it).
  // Our fake events are queued in the server and may switch the core
  // keyboard to the XTEST keyboard before or after this point, so what the
  // core keyboard says now proves nothing: its repeat is set back on either
  // way (a no-op when it already is), and any later switch copies the XTEST
  // keyboard's setting, which is on again.
  // A slow server may have let the read of the local setting time out; the
  // XTEST keyboard's own setting from before is then the local one, since
  // the server hands the core keyboard's settings to every keyboard on it.
  const xcb_xkb_get_controls_reply_t& local = coreControls_ ? *coreControls_ : *xtestControls_;
  if (repeatKeysOn(local)) {
    auto now = conn_->reply<xcb_xkb_get_controls_reply_t>(xcb_xkb_get_controls(c, XCB_XKB_ID_USE_CORE_KBD));
    setRepeatKeys(c, XCB_XKB_ID_USE_CORE_KBD, now ? *now : local, true);
  }
  coreControls_.reset();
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
  if (!ready()) return false;
  const std::uint8_t code = *keycode;
  const auto group = groupOf(code);

  if (!down) {
    // A keypad digit comes up as the digit it went down as.
    const bool lockNumLock = isKeypadDigit(code) && keys_.contains(code) && numLockOff();
    if (lockNumLock) lockMods(numLockMask_, true);
    fake(XCB_KEY_RELEASE, code);
    if (lockNumLock) lockMods(numLockMask_, false);
    keys_.erase(code);
    if (code == kCapsLock && capsBefore_) {
      if (auto now = lockedMods(); now && ((*now & XCB_MOD_MASK_LOCK) != 0) != *capsBefore_) capsFlipped_ = !capsFlipped_;
      capsBefore_.reset();
    }
    return flush();
  }

  if (keys_.contains(code) && pressedOnce(code)) return true;  // already in effect
  if (group) groupKey_[*group] = code;

  const bool keypad = isKeypadDigit(code);
  Undo adjusted;
  if (modifiers || keypad) {
    std::uint8_t wanted = modifiers.value_or(restingModifiers());
    if (keypad) wanted &= static_cast<std::uint8_t>(~kShift);
    adjusted = matchModifiers(wanted, group ? kGroups[*group].modifier : 0);
  }
  const bool unlockNumLock = keypad && numLockOff();
  if (unlockNumLock) lockMods(numLockMask_, true);
  if (code == kCapsLock) {
    if (auto locked = lockedMods()) capsBefore_ = (*locked & XCB_MOD_MASK_LOCK) != 0;
  }

  setXtestRepeat(false);
  // A key already down comes up first, so the new press counts.
  if (keys_.contains(code)) fake(XCB_KEY_RELEASE, code);
  fake(XCB_KEY_PRESS, code);
  keys_.insert(code);

  if (unlockNumLock) lockMods(numLockMask_, false);
  undo(adjusted);
  return flush();
}

bool Injector::moveTo(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mutex_);
  if (!ready()) return false;
  const auto cx = static_cast<std::int16_t>(std::clamp<std::int32_t>(x, INT16_MIN, INT16_MAX));
  const auto cy = static_cast<std::int16_t>(std::clamp<std::int32_t>(y, INT16_MIN, INT16_MAX));
  fake(XCB_MOTION_NOTIFY, 0, cx, cy);
  return flush();
}

bool Injector::button(int w3cButton, bool down, Modifiers modifiers) {
  if (w3cButton < 0 || w3cButton > 2) return false;
  std::lock_guard lock(mutex_);
  if (!ready()) return false;
  const auto xButton = static_cast<std::uint8_t>(w3cButton + 1);
  Undo adjusted;
  if (modifiers) adjusted = matchModifiers(*modifiers, 0);
  if (down) {
    // A second press of a held button: X shows it as a release and a press.
    if (buttons_.contains(xButton)) fake(XCB_BUTTON_RELEASE, xButton);
    fake(XCB_BUTTON_PRESS, xButton);
    buttons_.insert(xButton);
  } else {
    fake(XCB_BUTTON_RELEASE, xButton);
    buttons_.erase(xButton);
  }
  undo(adjusted);
  return flush();
}

bool Injector::wheel(std::int32_t clicks, Modifiers modifiers) {
  std::lock_guard lock(mutex_);
  if (!ready()) return false;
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
  if (!ready()) return;
  restoreLocksLocked();
  flush();
}

void Injector::restoreLocksLocked() {
  setXtestRepeat(true);
  if (!capsFlipped_) return;
  capsFlipped_ = false;
  if (auto locked = lockedMods()) lockMods(XCB_MOD_MASK_LOCK, (*locked & XCB_MOD_MASK_LOCK) == 0);
}

void Injector::releaseAll() {
  std::lock_guard lock(mutex_);
  if (!ready()) return;
  releaseAllLocked();
  flush();
}

void Injector::releaseAllLocked() {
  const auto keys = keys_;
  for (std::uint8_t code : keys) fake(XCB_KEY_RELEASE, code);
  keys_.clear();
  if (keys.contains(kCapsLock) && capsBefore_) {
    if (auto now = lockedMods(); now && ((*now & XCB_MOD_MASK_LOCK) != 0) != *capsBefore_) capsFlipped_ = !capsFlipped_;
    capsBefore_.reset();
  }
  for (std::uint8_t b : buttons_) fake(XCB_BUTTON_RELEASE, b);
  buttons_.clear();
  restoreLocksLocked();
}

}  // namespace corvane::platform::x11
