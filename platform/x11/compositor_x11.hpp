#pragma once
// The desktop without some of its windows, for a stream whose filter leaves
// windows out (our own privacy overlays). The root's children are redirected
// automatically while this object lives, so each keeps its picture in a
// pixmap of its own even where an overlay covers it; the picture of a
// monitor is then composed in the server with XRender from those pixmaps, in
// stacking order, over the root's background, and read like the screen.
//
// Changes are found per window: damage on each composed window (drawing under
// an overlay never reaches the screen, so the root's damage misses it) and a
// change in the set, order or places of the windows.
//
// Only on the connection's own thread. The server undoes the redirection when
// the connection goes, however the process ends.

#include "platform/x11/connection_x11.hpp"
#include "platform/x11/damage_x11.hpp"

#include <cstdint>
#include <map>
#include <vector>

namespace corvane::platform::x11 {

class Compositor {
 public:
  // Whether the server can compose: Composite 0.2 or later, Render, and
  // 24-bit colour in 32-bit pixels at the root.
  static bool available(Connection& conn);

  explicit Compositor(Connection& conn);
  ~Compositor();
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  bool ok() const { return ok_; }

  // Looks at the windows again. True when, since the last call, anything of
  // the composed picture of `area` may have changed: a window other than
  // `excluded` drew, or windows came, went, moved or were restacked. Forgets
  // the damage seen.
  bool takeChanged(const Rect32& area, const std::vector<std::uint32_t>& excluded);
  // Whether the last look found any of the excluded windows still there;
  // when none is, the composed picture is the screen itself.
  bool leavesOutAnything() const { return leavesOut_; }

  // Composes `area` from the windows the last look found into a pixmap the
  // size of `area` and returns it (read it at 0, 0); 0 when that cannot be
  // done.
  std::uint32_t compose(const Rect32& area);

 private:
  struct Placed {
    std::uint32_t id = 0;
    std::int32_t x = 0, y = 0;  // outer corner, root coordinates
    std::uint32_t width = 0, height = 0;  // border included
    std::uint32_t border = 0;
    std::uint32_t visual = 0;
    bool shaped = false;  // a bounding shape other than its rectangle
    friend bool operator==(const Placed&, const Placed&) = default;
  };
  struct Format {
    std::uint32_t id = 0;
    bool alpha = false;
  };

  std::vector<Placed> scan(const std::vector<std::uint32_t>& excluded, std::uint32_t& background);
  bool damaged(const Rect32& area);
  void trackDamage();
  bool hidesEverythingBelow(const Placed& window, const Rect32& area) const;
  // Composes the windows from scene_[first] up, over whatever the target holds.
  std::uint32_t composeFrom(std::size_t first, const Rect32& area);
  bool ensureTarget(const Rect32& area);
  void releaseTarget();

  Connection& conn_;
  bool ok_ = false;
  bool shapes_ = false;  // the server has SHAPE
  std::map<std::uint32_t, Format> formats_;  // by visual
  std::uint32_t rootFormat_ = 0;
  std::vector<Placed> scene_;  // bottom to top
  std::uint32_t background_ = 0;  // the root's background pixmap, if it names one
  bool looked_ = false;
  bool leavesOut_ = true;
  std::map<std::uint32_t, std::uint32_t> damages_;  // window -> damage
  std::uint32_t part_ = 0, collected_ = 0;  // regions
  std::uint32_t target_ = 0, targetPicture_ = 0;
  std::uint32_t targetWidth_ = 0, targetHeight_ = 0;
};

}  // namespace corvane::platform::x11
