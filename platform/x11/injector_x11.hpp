#pragma once
// Posts synthetic input through XTEST. The server treats it like the core
// devices' own input: it moves the real pointer, changes the modifier state and
// reaches whichever window has the focus.
//
// X input events carry no settable modifier flags and no user data: the
// modifiers an application sees are those of the keys held down on the
// server. So that each event still arrives with the modifiers its caller
// meant (a wheel without the held Control, one channel's key without another
// channel's Shift), a call may name its modifiers: the injector then lifts or
// presses modifier keys of the XTEST keyboard around that one event and puts
// them back right after. Without them the server's state is left as it is.
//
// What the remote side presses must repeat only as often as it presses it, so
// the server's own auto-repeat is switched off for the XTEST keyboard (a
// device of its own; the local keyboard keeps its settings) and a press of a
// key already held is posted as a release and a new press, the way X shows a
// repeated key.
//
// Keypad digits give digits whatever the lock state: Num Lock is locked
// around such a press and Shift lifted, as on a keypad that has no Num Lock.
// A remote Caps Lock is a real lock toggle; `restoreLocks()` undoes what the
// remote presses changed of it.

#include "platform/x11/connection_x11.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace corvane::platform::x11 {

class Injector {
 public:
  // Modifier groups an event can carry (either key of the pair).
  enum Modifier : std::uint8_t { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };
  using Modifiers = std::optional<std::uint8_t>;

  Injector();
  // Lets go of everything still held through this injector, puts the locks
  // back and gives the XTEST keyboard its repeat setting again.
  ~Injector();
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  // XTEST present and the connection working.
  bool usable();

  // Calls are made on the main loop, so the waits are the main loop's short
  // ones; a lost server is connected to again, so input works again after it
  // was restarted.

  // Every call is safe from any thread and flushes at once. False when
  // nothing could be posted. Modifiers apply to key presses and buttons; a
  // key release and a move take the server's state as it is.
  bool key(std::uint16_t virtualKey, bool down, Modifiers modifiers = std::nullopt);
  // Absolute, in root coordinates.
  bool moveTo(std::int32_t x, std::int32_t y);
  // W3C buttons 0 (left), 1 (middle), 2 (right) -> X buttons 1, 2, 3.
  // With `at`, the pointer moves there first (root coordinates) in the same
  // flush: a click is one write to the server, not a move and a click.
  bool button(int w3cButton, bool down, Modifiers modifiers = std::nullopt,
              std::optional<std::pair<std::int32_t, std::int32_t>> at = std::nullopt);
  // Whole wheel clicks: positive scrolls up (button 4), negative down
  // (button 5).
  bool wheel(std::int32_t clicks, Modifiers modifiers = std::nullopt);

  // Undoes the change remote Caps Lock presses made to the lock since the
  // last call (a lock the local user toggled meanwhile stays as they left
  // it, apart from the remote part), and gives the keyboards their repeat
  // back. Returns once the server has applied it: a client that ends right
  // after must not leave it unread, since the server drops whatever it had
  // not read of a connection that is gone. A server that does not confirm
  // within the bound is asked once more on a new connection.
  void restoreLocks();
  // Releases every key and button pressed through this injector and still
  // down, then restores the locks, in the same way.
  void releaseAll();

 private:
  using Undo = std::vector<std::pair<std::uint8_t, bool>>;  // (X keycode, press again)

  // A working connection with XTEST whose socket takes requests; learns a
  // new connection's set-up first. Under mutex_.
  bool ready();
  void setUp();  // under mutex_, once per connection
  // Whether the server holds something of ours to give back (keys or
  // buttons down, the XTEST keyboard's repeat off, a Caps Lock flipped) or
  // has not yet confirmed a release.
  bool owesServer() const;
  void forgetServerState();
  void repeatOffForRemoteKeys();
  bool fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0);
  void fakeMotion(std::int32_t x, std::int32_t y);  // clamped to X's 16-bit coordinates
  Undo matchModifiers(std::uint8_t wanted, std::uint8_t except);
  void undo(const Undo& undo);
  std::optional<std::uint8_t> lockedMods();
  void lockMods(std::uint8_t mask, bool locked);
  bool numLockOff();
  std::uint8_t restingModifiers() const;
  bool flush();
  bool keyUpLocked(std::uint8_t code);
  bool buttonUpLocked(std::uint8_t xButton);
  // Sends the owed releases; true when none is left owed.
  bool settleOwedLocked();
  // Both true once the server confirmed that it applied what they sent.
  bool releaseAllLocked();
  bool restoreLocksLocked();
  void notePendingCaps();

  std::mutex mutex_;
  ConnectionSlot slot_{kMainLoopBound, kMainLoopBound};
  std::shared_ptr<Connection> conn_;  // the one the per-connection state was learnt on
  // Per connection.
  int xtest_ = -1;  // unknown, no, yes
  bool xkb_ = false;
  std::uint8_t numLockMask_ = XCB_MOD_MASK_2;
  std::optional<std::uint16_t> xtestKeyboard_;

  // The server's state as we left it. It outlives a connection: a new one
  // after a lost one most often reaches the same server, which still holds
  // what we pressed and set, since that belongs to its XTEST devices and not
  // to our connection.
  //
  // The XTEST keyboard's repeat as we found it, whether it is off now because
  // of us, and the local keyboard's setting from just before. The server
  // copies a keyboard's controls to the core keyboard while that keyboard is
  // the one typing, so repeat is off only while remote keys are in use and
  // both are given back whenever remote control ends.
  std::optional<bool> xtestRepeat_;
  std::optional<bool> localRepeat_;
  bool repeatOff_ = false;

  std::set<std::uint8_t> keys_;     // X keycodes held down through us
  std::set<std::uint8_t> buttons_;  // X buttons held down through us
  // Released since the server last answered on the connection they went
  // out on: sent again on a new connection to the same server.
  std::set<std::uint8_t> releasedKeys_;
  std::set<std::uint8_t> releasedButtons_;
  // Asked to come up while no connection would take the release: sent
  // before anything else once one does, and when remote input ends. The
  // caller counts them as up, so nothing else would ever release them.
  std::set<std::uint8_t> owedKeyUps_;
  std::set<std::uint8_t> owedButtonUps_;
  // Per group, the key that pressed it last: the one pressed again when an
  // event needs the group and none of its keys is down.
  std::array<std::uint8_t, 4> groupKey_{};
  // Caps Lock: the lock before the latest remote press (until its outcome
  // is read), and whether the remote presses so far left it flipped.
  std::optional<bool> capsBefore_;
  bool capsFlipped_ = false;
};

}  // namespace corvane::platform::x11
