#pragma once
// What a capture thread waits for instead of looking at the screen on a
// clock: drawing (DAMAGE notifications, the root's and the compositor's per
// window), the pointer moving (XInput2 raw motion on the root, which XTEST's
// fake motion produces too), the cursor's picture changing (XFixes), the
// monitors changing (RandR and the root's own geometry), and, while windows
// are left out of the picture, windows coming, going, moving or restacking.
//
// Events only say "look again"; the damage region, the cursor and the
// monitor list are read afresh by the look. Only on the connection's own
// thread.

#include "platform/x11/connection_x11.hpp"

#include <cstdint>

namespace corvane::platform::x11 {

class ScreenEvents {
 public:
  // What the events read since the last drain() asked for.
  struct Seen {
    bool drawing = false;  // damage on the screen or on a composed window
    bool pointer = false;  // motion or a new cursor picture
    bool cursorPicture = false;  // a new cursor picture (only while following the pointer)
    bool layout = false;   // monitors or the screen's size
    bool windows = false;  // the root's children changed (only while following them)
    // Adds what `other` saw, but not its new cursor picture, which the look
    // that drained it has read already.
    void add(const Seen& other) {
      drawing = drawing || other.drawing;
      pointer = pointer || other.pointer;
      layout = layout || other.layout;
      windows = windows || other.windows;
    }
  };

  explicit ScreenEvents(Connection& conn);
  ~ScreenEvents();
  ScreenEvents(const ScreenEvents&) = delete;
  ScreenEvents& operator=(const ScreenEvents&) = delete;

  // Pointer motion and cursor pictures matter only while the cursor is
  // drawn; unwatched, moving the mouse costs the stream nothing.
  void followPointer(bool on);
  // The root's children, needed while a compositor builds the picture.
  void followWindows(bool on);
  // Whether a new cursor picture is told of now (XFixes, while following
  // the pointer): a picture read before stays right until one is.
  bool hearsCursorPictures() const { return fixes_ && pointer_; }
  // Whether pointer motion can be seen at all (XInput 2.2 on the server).
  bool seesMotion() const { return xiOpcode_ != 0; }

  // Reads every event queued on the connection or waiting on its socket.
  Seen drain();

 private:
  void selectRoot();

  Connection& conn_;
  std::uint8_t damageEvent_ = 0;
  std::uint8_t fixesEvent_ = 0;
  std::uint8_t randrEvent_ = 0;
  bool damage_ = false, fixes_ = false, randr_ = false;
  std::uint8_t xiOpcode_ = 0;
  bool pointer_ = false;
  bool windows_ = false;
};

}  // namespace corvane::platform::x11
