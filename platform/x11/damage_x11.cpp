#include "platform/x11/damage_x11.hpp"

#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include <algorithm>

namespace corvane::platform::x11 {

bool intersects(const Rect32& a, const Rect32& b) {
  const std::int64_t ax2 = std::int64_t{a.x} + a.width, bx2 = std::int64_t{b.x} + b.width;
  const std::int64_t ay2 = std::int64_t{a.y} + a.height, by2 = std::int64_t{b.y} + b.height;
  return a.width > 0 && a.height > 0 && b.width > 0 && b.height > 0 && a.x < bx2 && b.x < ax2 && a.y < by2 &&
         b.y < ay2;
}

DamageWatch::DamageWatch(Connection& conn) : conn_(conn) {
  if (!conn.hasExtension(&xcb_damage_id) || !conn.hasExtension(&xcb_xfixes_id)) return;
  auto fixes = conn.reply<xcb_xfixes_query_version_reply_t>(xcb_xfixes_query_version(conn.get(), 5, 0));
  auto version = conn.reply<xcb_damage_query_version_reply_t>(xcb_damage_query_version(conn.get(), 1, 1));
  if (!fixes || !version) return;
  region_ = xcb_generate_id(conn.get());
  xcb_xfixes_create_region(conn.get(), region_, 0, nullptr);
  damage_ = xcb_generate_id(conn.get());
  // One event when the region turns non-empty; we read the region itself, so
  // a burst of drawing sends no stream of events.
  xcb_damage_create(conn.get(), damage_, conn.root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  conn.flush();
}

DamageWatch::~DamageWatch() {
  if (damage_ != 0 && conn_.writable()) {
    xcb_damage_destroy(conn_.get(), damage_);
    xcb_xfixes_destroy_region(conn_.get(), region_);
    conn_.flush();
  }
}

bool DamageWatch::takeChanged(const Rect32& area) {
  if (damage_ == 0 || !conn_.ok()) return true;
  // The notify events are the stream's to read: they are what wakes it.
  // The region is what counts here.
  xcb_damage_subtract(conn_.get(), damage_, XCB_NONE, region_);
  auto reply = conn_.reply<xcb_xfixes_fetch_region_reply_t>(xcb_xfixes_fetch_region(conn_.get(), region_));
  if (!reply) return true;
  const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(reply.get());
  const int count = xcb_xfixes_fetch_region_rectangles_length(reply.get());
  for (int i = 0; i < count; ++i) {
    if (intersects(area, Rect32{rects[i].x, rects[i].y, rects[i].width, rects[i].height})) return true;
  }
  return false;
}

std::optional<std::vector<RowSpan>> DamageWatch::takeChangedRows(const Rect32& area) {
  if (damage_ == 0 || !conn_.ok()) return std::nullopt;
  // As in takeChanged: the events stay for the stream, the region counts.
  xcb_damage_subtract(conn_.get(), damage_, XCB_NONE, region_);
  auto reply = conn_.reply<xcb_xfixes_fetch_region_reply_t>(xcb_xfixes_fetch_region(conn_.get(), region_));
  if (!reply) return std::nullopt;
  const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(reply.get());
  const int count = xcb_xfixes_fetch_region_rectangles_length(reply.get());
  std::vector<RowSpan> rows;
  for (int i = 0; i < count; ++i) {
    const Rect32 r{rects[i].x, rects[i].y, rects[i].width, rects[i].height};
    if (!intersects(area, r)) continue;
    // Full-width bands: only the rows count.
    const std::int64_t top = std::max<std::int64_t>(r.y, area.y) - area.y;
    const std::int64_t bottom = std::min(std::int64_t{r.y} + r.height, std::int64_t{area.y} + area.height) - area.y;
    rows.push_back({static_cast<int>(top), static_cast<int>(bottom)});
  }
  std::sort(rows.begin(), rows.end(), [](const RowSpan& a, const RowSpan& b) { return a.begin < b.begin; });
  std::vector<RowSpan> merged;
  for (const RowSpan& span : rows) {
    if (!merged.empty() && span.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, span.end);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

}  // namespace corvane::platform::x11
