#pragma once
// The top-level windows of the desktop, as a window manager publishes them
// (EWMH), or straight from the window tree where none runs.

#include "platform/x11/connection_x11.hpp"
#include "platform/x11/damage_x11.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::platform::x11 {

struct TopWindow {
  std::uint32_t id = 0;
  std::optional<std::int64_t> pid;
  // 0 for the windows of applications (normal and dialog windows); other
  // kinds (docks, menus, tooltips, override-redirect pop-ups) get others.
  std::int32_t layer = 0;
  // Root coordinates, window manager frame included.
  Rect32 bounds;
  bool viewable = false;
};

// A window manager that follows EWMH is running (_NET_SUPPORTING_WM_CHECK
// names a live window).
bool hasWindowManager(Connection& conn);

// The window that has the focus, as a top-level window: the EWMH active
// window, or without a window manager the input focus climbed up to its
// child of the root.
std::optional<std::uint32_t> activeWindow(Connection& conn);

// The owner process: _NET_WM_PID, or the X resource extension's idea of the
// client that made the window (works for local clients that set nothing).
std::optional<std::int64_t> windowPid(Connection& conn, std::uint32_t window);

// Top-level windows, front to back. With `viewableOnly` the unmapped ones
// are left out.
std::vector<TopWindow> topLevelWindows(Connection& conn, bool viewableOnly);

// The windows a capture may leave out: the top-level windows, and with a
// window manager also the override-redirect children of the root it does not
// list (pop-ups, and our own privacy overlays), those in front.
std::vector<TopWindow> shareableWindows(Connection& conn, bool viewableOnly);

std::optional<TopWindow> describeWindow(Connection& conn, std::uint32_t window);

}  // namespace corvane::platform::x11
