#pragma once
// Tells whether anything was drawn on part of the screen since the last look
// (XDamage on the root window). The server keeps the damaged region for us and
// sends one notify event when it turns non-empty, so an unchanged screen costs
// nothing: the owner reads those events (ScreenEvents) to know when to look.

#include "platform/x11/connection_x11.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/screen_capture.hpp"  // RowSpan

namespace corvane::platform::x11 {

struct Rect32 {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

bool intersects(const Rect32& a, const Rect32& b);

class DamageWatch {
 public:
  explicit DamageWatch(Connection& conn);
  ~DamageWatch();
  DamageWatch(const DamageWatch&) = delete;
  DamageWatch& operator=(const DamageWatch&) = delete;

  // False when the server has no DAMAGE (or XFIXES regions): then every look
  // reports a change, which costs bandwidth but never hides one.
  bool available() const { return damage_ != 0; }

  // Whether the area was drawn since the previous call, and forgets all
  // damage up to now. Only on the connection's own thread.
  bool takeChanged(const Rect32& area);

  // The rows of the area (counted from its top) drawn since the previous
  // look, sorted and disjoint, and forgets all damage up to now. None when
  // the server cannot tell: any row may have changed.
  std::optional<std::vector<RowSpan>> takeChangedRows(const Rect32& area);

 private:
  Connection& conn_;
  std::uint32_t damage_ = 0;
  std::uint32_t region_ = 0;
};

}  // namespace corvane::platform::x11
