#pragma once
// The monitors of the X screen, as RandR 1.5 describes them.
//
// A monitor's identifier is the atom of its name ("DP-1", "HDMI-A-0", or the
// name given to `xrandr --setmonitor`). Atoms are never freed while the server
// runs, and a monitor keeps its name for as long as it exists, so the number
// stays the same across mode changes, moves and reconnections of the agent; a
// monitor that is removed and made again under the same name gets the same
// identifier back, which is what a viewer who picked it wants.

#include "platform/x11/connection_x11.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::platform::x11 {

struct Monitor {
  std::uint32_t id = 0;
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
};

// Asks for RandR 1.5 on this connection; false when the server lacks it.
bool negotiateRandr(Connection& conn);

// The active monitors sorted by identifier. A server without RandR 1.5 (or
// whose monitor list is empty) yields the whole root window as one monitor.
// Empty only when the connection does not work.
std::vector<Monitor> listMonitors(Connection& conn);

// The same list without the names: one round trip, for callers that look
// every frame. Needs negotiateRandr() on the connection first.
std::vector<Monitor> listMonitorsUnnamed(Connection& conn);

std::optional<Monitor> findMonitor(Connection& conn, std::uint32_t id);

}  // namespace corvane::platform::x11
