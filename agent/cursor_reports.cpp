#include <algorithm>
#include <cmath>

#include "agent/cursor.hpp"

namespace corvane {
namespace {

using platform::Rect;

bool hasArea(const Rect& rect) { return rect.width > 0 && rect.height > 0; }

Rect standardised(Rect rect) {
  if (rect.width < 0) {
    rect.x += rect.width;
    rect.width = -rect.width;
  }
  if (rect.height < 0) {
    rect.y += rect.height;
    rect.height = -rect.height;
  }
  return rect;
}

}  // namespace

bool cursorWanted(std::string_view mode, std::uint64_t now, std::uint64_t movedAt) {
  if (mode == "show") return true;
  if (mode == "movement") return now < movedAt || now - movedAt < kCursorStillHideNanoseconds;
  return false;
}

std::optional<Rect> rectIntersection(const Rect& first, const Rect& second) {
  const Rect a = standardised(first);
  const Rect b = standardised(second);
  const double left = std::max(a.x, b.x);
  const double top = std::max(a.y, b.y);
  const double right = std::min(a.x + a.width, b.x + b.width);
  const double bottom = std::min(a.y + a.height, b.y + b.height);
  // Written so that a NaN anywhere fails.
  if (!(right >= left) || !(bottom >= top)) return std::nullopt;
  return Rect{left, top, right - left, bottom - top};
}

std::optional<Packet> windowFocusReport(const Rect& display, std::int64_t frontmost,
                                        const std::vector<platform::WindowListEntry>& windows) {
  if (!hasArea(display)) return std::nullopt;
  for (const auto& window : windows) {
    if (window.ownerProcess != frontmost || window.layer != 0 || !window.bounds) continue;
    // The first window that qualifies decides, even when it is elsewhere: a
    // later window of the same application is behind it, not in focus.
    const auto visible = rectIntersection(*window.bounds, display);
    if (!visible || !hasArea(*visible)) return std::nullopt;
    const Rect& k = *visible;
    const double left = (k.x - display.x) / display.width;
    const double top = (k.y - display.y) / display.height;
    const double width = k.width / display.width;
    const double height = k.height / display.height;
    const double x = (k.x + k.width / 2 - display.x) / display.width;
    const double y = (k.y + k.height / 2 - display.y) / display.height;
    // Rectangles near the limits of a double can overflow on the way; the
    // writer would refuse such a packet, so there is none.
    for (const double value : {left, top, width, height, x, y}) {
      if (!std::isfinite(value)) return std::nullopt;
    }
    return Packet{{"type", "windowFocus"},
                  {"x", x},
                  {"y", y},
                  {"bounds", {{"left", left}, {"top", top}, {"width", width}, {"height", height}}}};
  }
  return std::nullopt;
}

std::optional<Packet> cursorReport(const Rect& display, const platform::Point& pointer) {
  if (!hasArea(display)) return std::nullopt;
  const double x = (pointer.x - display.x) / display.width;
  if (!(x >= 0 && x <= 1)) return std::nullopt;
  const double y = (pointer.y - display.y) / display.height;
  if (!(y >= 0 && y <= 1)) return std::nullopt;
  return Packet{{"type", "cursor"}, {"x", x}, {"y", y}};
}

}  // namespace corvane
