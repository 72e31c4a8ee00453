#pragma once
// A window of our own for selection traffic on the X server: the atoms the
// clipboard speaks in, the server's clock, the owner of a selection, and
// conversions whose results arrive as properties (whole or in INCR pieces).
// Every wait ends at a deadline the caller gives, so a silent server or a
// selection owner that never answers costs at most that long.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/connection_x11.hpp"

namespace corvane::platform::x11 {

using SelectionClock = std::chrono::steady_clock;
using Deadline = SelectionClock::time_point;
using Event = std::unique_ptr<xcb_generic_event_t, FreeDeleter>;

// Time left until `deadline`, never negative.
std::chrono::milliseconds remaining(Deadline deadline);

struct SelectionAtoms {
  xcb_atom_t clipboard = XCB_ATOM_NONE;
  xcb_atom_t clipboardManager = XCB_ATOM_NONE;
  xcb_atom_t saveTargets = XCB_ATOM_NONE;
  xcb_atom_t targets = XCB_ATOM_NONE;
  xcb_atom_t timestamp = XCB_ATOM_NONE;
  xcb_atom_t multiple = XCB_ATOM_NONE;
  xcb_atom_t atomPair = XCB_ATOM_NONE;
  xcb_atom_t incr = XCB_ATOM_NONE;
  xcb_atom_t utf8String = XCB_ATOM_NONE;
  xcb_atom_t uriList = XCB_ATOM_NONE;
  xcb_atom_t gnomeCopiedFiles = XCB_ATOM_NONE;
  xcb_atom_t netWmPid = XCB_ATOM_NONE;
  xcb_atom_t transfer = XCB_ATOM_NONE;   // the property our conversions land in
  xcb_atom_t clockTick = XCB_ATOM_NONE;  // touched to learn the server time
  xcb_atom_t ownerSeen = XCB_ATOM_NONE;  // on the root window: see pasteboard_x11.cpp
};

// A property's value as the server gave it.
struct PropertyValue {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint8_t format = 0;
  std::string bytes;
  bool truncated = false;  // longer than we read; the tail was left off
};

class SelectionWindow {
 public:
  // The most of one property (or of one INCR transfer) that is read: far
  // beyond any list of files, small enough that a runaway owner cannot
  // exhaust memory.
  static constexpr std::size_t kMaxTransferBytes = 4u << 20;

  // Interns the atoms and creates an unmapped window that receives property
  // changes. `ok()` is false when any of it did not happen before `deadline`.
  SelectionWindow(Connection& conn, Deadline deadline);
  ~SelectionWindow();
  SelectionWindow(const SelectionWindow&) = delete;
  SelectionWindow& operator=(const SelectionWindow&) = delete;

  bool ok() const { return ready_ && conn_.ok(); }
  Connection& connection() { return conn_; }
  xcb_connection_t* c() const { return conn_.get(); }
  const SelectionAtoms& atoms() const { return atoms_; }
  xcb_window_t window() const { return window_; }

  // The server's time now: the time stamp of the change event that a
  // zero-length append to our own window brings back.
  std::optional<xcb_timestamp_t> serverTime(Deadline deadline);

  // The window that owns `selection`; XCB_WINDOW_NONE when none does, nothing
  // when the server did not say.
  std::optional<xcb_window_t> owner(xcb_atom_t selection, Deadline deadline);

  // The next event for which `wanted` is true. Other events go to `other`
  // (dropped when it is empty). Null at the deadline or when the connection
  // is lost.
  Event waitFor(Deadline deadline, const std::function<bool(const xcb_generic_event_t&)>& wanted,
                const std::function<void(const xcb_generic_event_t&)>& other = {});

  // Reads (and, when `erase`, deletes) a property of any type.
  std::optional<PropertyValue> readProperty(xcb_window_t window, xcb_atom_t property, bool erase, Deadline deadline);

  // Asks the owner of `selection` for `target` and takes the answer,
  // following an INCR transfer to its end. Nothing when the owner refuses,
  // does not answer in time or the transfer breaks off.
  std::optional<PropertyValue> convert(xcb_atom_t selection, xcb_atom_t target, xcb_timestamp_t time,
                                       Deadline deadline);

 private:
  std::optional<PropertyValue> receiveIncrementally(Deadline deadline);

  Connection& conn_;
  SelectionAtoms atoms_;
  xcb_window_t window_ = XCB_WINDOW_NONE;
  bool ready_ = false;
};

// The atoms of a 32-bit property (ATOM, ATOM_PAIR, WINDOW, CARDINAL...).
std::vector<std::uint32_t> words(const PropertyValue& value);

}  // namespace corvane::platform::x11
