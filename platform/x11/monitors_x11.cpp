#include "platform/x11/monitors_x11.hpp"

#include <xcb/randr.h>

#include <algorithm>

namespace corvane::platform::x11 {

namespace {
// Identifier of the single picture of a server without RandR monitors. Atom 1
// is PRIMARY, which can never be a monitor name, so it collides with nothing.
constexpr std::uint32_t kWholeScreenId = 1;
}  // namespace

bool negotiateRandr(Connection& conn) {
  if (!conn.hasExtension(&xcb_randr_id)) return false;
  auto version = conn.reply<xcb_randr_query_version_reply_t>(xcb_randr_query_version(conn.get(), 1, 5));
  return version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5));
}

namespace {
std::vector<Monitor> queryMonitors(Connection& conn, bool named, bool randr) {
  std::vector<Monitor> monitors;
  if (!conn.ok() || conn.screen() == nullptr) return monitors;
  if (randr) {
    auto reply = conn.reply<xcb_randr_get_monitors_reply_t>(xcb_randr_get_monitors(conn.get(), conn.root(), 1));
    if (reply) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t& info = *it.data;
        if (info.width == 0 || info.height == 0) continue;
        Monitor m;
        m.id = info.name;
        if (named) m.name = conn.atomName(info.name);
        m.x = info.x;
        m.y = info.y;
        m.width = info.width;
        m.height = info.height;
        m.primary = info.primary != 0;
        monitors.push_back(std::move(m));
      }
    }
  }
  if (monitors.empty() && conn.ok()) {
    Monitor whole;
    whole.id = kWholeScreenId;
    whole.name = "screen";
    whole.width = conn.screen()->width_in_pixels;
    whole.height = conn.screen()->height_in_pixels;
    whole.primary = true;
    monitors.push_back(std::move(whole));
  }
  std::stable_sort(monitors.begin(), monitors.end(), [](const Monitor& a, const Monitor& b) { return a.id < b.id; });
  return monitors;
}
}  // namespace

std::vector<Monitor> listMonitors(Connection& conn) { return queryMonitors(conn, true, negotiateRandr(conn)); }

std::vector<Monitor> listMonitorsUnnamed(Connection& conn) {
  return queryMonitors(conn, false, conn.hasExtension(&xcb_randr_id));
}

std::optional<Monitor> findMonitor(Connection& conn, std::uint32_t id) {
  for (Monitor& m : listMonitors(conn)) {
    if (m.id == id) return std::move(m);
  }
  return std::nullopt;
}

}  // namespace corvane::platform::x11
