#include "platform/x11/compositor_x11.hpp"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/render.h>
#include <xcb/shape.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <optional>

namespace corvane::platform::x11 {

namespace {

bool rootIs24In32(Connection& conn) {
  const xcb_screen_t* screen = conn.screen();
  if (screen == nullptr || screen->root_depth != 24) return false;
  for (auto it = xcb_setup_pixmap_formats_iterator(xcb_get_setup(conn.get())); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == 24) return it.data->bits_per_pixel == 32;
  }
  return false;
}

std::int16_t clamp16(std::int64_t v) { return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767)); }
std::uint16_t clampU16(std::int64_t v) { return static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 0, 65535)); }

}  // namespace

bool Compositor::available(Connection& conn) {
  if (!conn.ok() || !rootIs24In32(conn) || !conn.hasExtension(&xcb_composite_id) ||
      !conn.hasExtension(&xcb_render_id) || !conn.hasExtension(&xcb_damage_id) ||
      !conn.hasExtension(&xcb_xfixes_id)) {
    return false;
  }
  auto composite = conn.reply<xcb_composite_query_version_reply_t>(xcb_composite_query_version(conn.get(), 0, 4));
  auto render = conn.reply<xcb_render_query_version_reply_t>(xcb_render_query_version(conn.get(), 0, 11));
  auto damage = conn.reply<xcb_damage_query_version_reply_t>(xcb_damage_query_version(conn.get(), 1, 1));
  auto fixes = conn.reply<xcb_xfixes_query_version_reply_t>(xcb_xfixes_query_version(conn.get(), 5, 0));
  return composite && render && damage && fixes &&
         (composite->major_version > 0 || composite->minor_version >= 2);
}

Compositor::Compositor(Connection& conn) : conn_(conn) {
  if (!available(conn)) return;
  xcb_connection_t* c = conn.get();
  auto formats = conn.reply<xcb_render_query_pict_formats_reply_t>(xcb_render_query_pict_formats(c));
  if (!formats) return;
  std::map<std::uint32_t, bool> alphaOf;
  for (auto it = xcb_render_query_pict_formats_formats_iterator(formats.get()); it.rem > 0;
       xcb_render_pictforminfo_next(&it)) {
    alphaOf[it.data->id] = it.data->type == XCB_RENDER_PICT_TYPE_DIRECT && it.data->direct.alpha_mask != 0;
  }
  for (auto screens = xcb_render_query_pict_formats_screens_iterator(formats.get()); screens.rem > 0;
       xcb_render_pictscreen_next(&screens)) {
    for (auto depths = xcb_render_pictscreen_depths_iterator(screens.data); depths.rem > 0;
         xcb_render_pictdepth_next(&depths)) {
      for (auto visuals = xcb_render_pictdepth_visuals_iterator(depths.data); visuals.rem > 0;
           xcb_render_pictvisual_next(&visuals)) {
        formats_[visuals.data->visual] = {visuals.data->format, alphaOf[visuals.data->format]};
      }
    }
  }
  auto root = formats_.find(conn.screen()->root_visual);
  if (root == formats_.end()) return;
  rootFormat_ = root->second.id;
  shapes_ = conn.hasExtension(&xcb_shape_id);

  part_ = xcb_generate_id(c);
  xcb_xfixes_create_region(c, part_, 0, nullptr);
  collected_ = xcb_generate_id(c);
  xcb_xfixes_create_region(c, collected_, 0, nullptr);
  // Automatic: the server still paints the screen as before; the windows only
  // gain pixmaps we can read. Other clients may redirect the same way.
  ok_ = conn.check(xcb_composite_redirect_subwindows_checked(c, conn.root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC));
}

Compositor::~Compositor() {
  if (!conn_.ok()) return;
  xcb_connection_t* c = conn_.get();
  releaseTarget();
  for (const auto& [window, damage] : damages_) xcb_damage_destroy(c, damage);
  if (part_ != 0) xcb_xfixes_destroy_region(c, part_);
  if (collected_ != 0) xcb_xfixes_destroy_region(c, collected_);
  if (ok_) xcb_composite_unredirect_subwindows(c, conn_.root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  xcb_flush(c);
}

std::vector<Compositor::Placed> Compositor::scan(const std::vector<std::uint32_t>& excluded,
                                                 std::uint32_t& background) {
  xcb_connection_t* c = conn_.get();
  background = 0;
  std::vector<Placed> placed;
  const xcb_atom_t rootPixmap = conn_.atom("_XROOTPMAP_ID");
  auto tree = conn_.reply<xcb_query_tree_reply_t>(xcb_query_tree(c, conn_.root()));
  if (!tree) return placed;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  struct Ask {
    xcb_window_t id;
    xcb_get_window_attributes_cookie_t attrs;
    xcb_get_geometry_cookie_t geometry;
    std::optional<xcb_shape_query_extents_cookie_t> shape;
  };
  std::vector<Ask> asks;
  asks.reserve(static_cast<std::size_t>(count));
  leavesOut_ = false;
  for (int i = 0; i < count; ++i) {
    if (std::find(excluded.begin(), excluded.end(), children[i]) != excluded.end()) {
      leavesOut_ = true;
      continue;
    }
    asks.push_back({children[i], xcb_get_window_attributes(c, children[i]), xcb_get_geometry(c, children[i]),
                    shapes_ ? std::optional(xcb_shape_query_extents(c, children[i])) : std::nullopt});
  }
  std::optional<xcb_get_property_cookie_t> backgroundAsk;
  if (rootPixmap != XCB_ATOM_NONE) {
    backgroundAsk = xcb_get_property(c, 0, conn_.root(), rootPixmap, XCB_ATOM_PIXMAP, 0, 1);
  }
  for (const Ask& ask : asks) {
    auto attrs = conn_.reply<xcb_get_window_attributes_reply_t>(ask.attrs);
    auto geometry = conn_.reply<xcb_get_geometry_reply_t>(ask.geometry);
    Reply<xcb_shape_query_extents_reply_t> shape;
    if (ask.shape) shape = conn_.reply<xcb_shape_query_extents_reply_t>(*ask.shape);
    if (!attrs || !geometry) continue;  // gone meanwhile
    if (attrs->map_state != XCB_MAP_STATE_VIEWABLE || attrs->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
    const std::uint32_t border = geometry->border_width;
    placed.push_back({ask.id, geometry->x, geometry->y, geometry->width + 2 * border, geometry->height + 2 * border,
                      border, attrs->visual, shape && shape->bounding_shaped != 0});
  }
  if (backgroundAsk) {
    auto reply = conn_.reply<xcb_get_property_reply_t>(*backgroundAsk);
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply.get()) >= 4) {
      background = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    }
  }
  return placed;
}

void Compositor::trackDamage() {
  xcb_connection_t* c = conn_.get();
  for (auto it = damages_.begin(); it != damages_.end();) {
    const bool present = std::any_of(scene_.begin(), scene_.end(), [&](const Placed& p) { return p.id == it->first; });
    if (present) {
      ++it;
      continue;
    }
    // A destroyed window took its damage along; the error for that is
    // dropped with the other events.
    xcb_damage_destroy(c, it->second);
    it = damages_.erase(it);
  }
  for (const Placed& p : scene_) {
    if (damages_.count(p.id) != 0) continue;
    const std::uint32_t damage = xcb_generate_id(c);
    xcb_damage_create(c, damage, p.id, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    damages_.emplace(p.id, damage);
  }
}

bool Compositor::damaged(const Rect32& area) {
  xcb_connection_t* c = conn_.get();
  xcb_xfixes_set_region(c, collected_, 0, nullptr);
  for (const Placed& p : scene_) {
    auto found = damages_.find(p.id);
    if (found == damages_.end()) continue;
    // Damage is in the window's own coordinates, inside its border.
    xcb_damage_subtract(c, found->second, XCB_NONE, part_);
    if (!intersects(area, Rect32{p.x, p.y, p.width, p.height})) continue;
    xcb_xfixes_translate_region(c, part_, clamp16(std::int64_t{p.x} + p.border), clamp16(std::int64_t{p.y} + p.border));
    xcb_xfixes_union_region(c, collected_, part_, collected_);
  }
  auto reply = conn_.reply<xcb_xfixes_fetch_region_reply_t>(xcb_xfixes_fetch_region(c, collected_));
  if (!reply) return true;
  const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(reply.get());
  const int count = xcb_xfixes_fetch_region_rectangles_length(reply.get());
  for (int i = 0; i < count; ++i) {
    if (intersects(area, Rect32{rects[i].x, rects[i].y, rects[i].width, rects[i].height})) return true;
  }
  return false;
}

bool Compositor::takeChanged(const Rect32& area, const std::vector<std::uint32_t>& excluded) {
  if (!ok_ || !conn_.ok()) return true;
  std::uint32_t background = 0;
  std::vector<Placed> now = scan(excluded, background);
  const bool moved = !looked_ || now != scene_ || background != background_;
  scene_ = std::move(now);
  background_ = background;
  looked_ = true;
  trackDamage();
  // Asked even after a move, so the damage seen so far is forgotten.
  const bool drawn = damaged(area);
  return moved || drawn;
}

void Compositor::releaseTarget() {
  if (targetPicture_ != 0) xcb_render_free_picture(conn_.get(), targetPicture_);
  if (target_ != 0) xcb_free_pixmap(conn_.get(), target_);
  targetPicture_ = target_ = 0;
  targetWidth_ = targetHeight_ = 0;
}

bool Compositor::ensureTarget(const Rect32& area) {
  if (target_ != 0 && targetWidth_ == area.width && targetHeight_ == area.height) return true;
  releaseTarget();
  if (area.width == 0 || area.height == 0 || area.width > 32767 || area.height > 32767) return false;
  xcb_connection_t* c = conn_.get();
  target_ = xcb_generate_id(c);
  xcb_create_pixmap(c, 24, target_, conn_.root(), static_cast<std::uint16_t>(area.width),
                    static_cast<std::uint16_t>(area.height));
  targetPicture_ = xcb_generate_id(c);
  xcb_render_create_picture(c, targetPicture_, target_, rootFormat_, 0, nullptr);
  targetWidth_ = area.width;
  targetHeight_ = area.height;
  return true;
}

bool Compositor::hidesEverythingBelow(const Placed& p, const Rect32& area) const {
  auto format = formats_.find(p.visual);
  if (format == formats_.end() || format->second.alpha || p.shaped) return false;
  return p.x <= area.x && p.y <= area.y && std::int64_t{p.x} + p.width >= std::int64_t{area.x} + area.width &&
         std::int64_t{p.y} + p.height >= std::int64_t{area.y} + area.height;
}

std::uint32_t Compositor::compose(const Rect32& area) {
  if (!ok_ || !conn_.ok() || !ensureTarget(area)) return 0;
  xcb_connection_t* c = conn_.get();
  const auto width = static_cast<std::uint16_t>(area.width), height = static_cast<std::uint16_t>(area.height);

  // Windows under an opaque one that covers the whole area cannot show:
  // composing starts there (a full-screen player or desktop window is
  // common, and each pass over the area costs the server a full copy).
  for (std::size_t i = scene_.size(); i-- > 0;) {
    if (hidesEverythingBelow(scene_[i], area)) return composeFrom(i, area);
  }

  // What lies under every window: the root's background pixmap when a
  // desktop names one, black otherwise (the root's own colour cannot be
  // read back where windows cover it).
  const xcb_rectangle_t whole{0, 0, width, height};
  xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, targetPicture_, xcb_render_color_t{0, 0, 0, 0xffff}, 1,
                             &whole);
  if (background_ != 0) {
    const xcb_render_picture_t picture = xcb_generate_id(c);
    const std::uint32_t repeat[] = {XCB_RENDER_REPEAT_NORMAL};
    xcb_render_create_picture(c, picture, background_, rootFormat_, XCB_RENDER_CP_REPEAT, repeat);
    xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, picture, XCB_NONE, targetPicture_, clamp16(area.x),
                         clamp16(area.y), 0, 0, 0, 0, width, height);
    xcb_render_free_picture(c, picture);
  }

  return composeFrom(0, area);
}

std::uint32_t Compositor::composeFrom(std::size_t first, const Rect32& area) {
  xcb_connection_t* c = conn_.get();
  for (std::size_t i = first; i < scene_.size(); ++i) {
    const Placed& p = scene_[i];
    if (!intersects(area, Rect32{p.x, p.y, p.width, p.height})) continue;
    auto format = formats_.find(p.visual);
    if (format == formats_.end()) continue;
    // Named afresh each time: a window that was resized or mapped again has
    // a new pixmap.
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_composite_name_window_pixmap(c, p.id, pixmap);
    const xcb_render_picture_t picture = xcb_generate_id(c);
    xcb_render_create_picture(c, picture, pixmap, format->second.id, 0, nullptr);
    // A shaped window's pixmap holds nothing defined outside its shape.
    std::uint32_t shape = 0;
    if (p.shaped) {
      shape = xcb_generate_id(c);
      xcb_xfixes_create_region_from_window(c, shape, p.id, XCB_SHAPE_SK_BOUNDING);
      xcb_xfixes_translate_region(c, shape, clamp16(std::int64_t{p.x} + p.border - area.x),
                                  clamp16(std::int64_t{p.y} + p.border - area.y));
      xcb_xfixes_set_picture_clip_region(c, targetPicture_, shape, 0, 0);
    }
    xcb_render_composite(c, format->second.alpha ? XCB_RENDER_PICT_OP_OVER : XCB_RENDER_PICT_OP_SRC, picture,
                         XCB_NONE, targetPicture_, 0, 0, 0, 0, clamp16(std::int64_t{p.x} - area.x),
                         clamp16(std::int64_t{p.y} - area.y), clampU16(p.width), clampU16(p.height));
    if (shape != 0) {
      xcb_xfixes_set_picture_clip_region(c, targetPicture_, XCB_NONE, 0, 0);
      xcb_xfixes_destroy_region(c, shape);
    }
    xcb_render_free_picture(c, picture);
    xcb_free_pixmap(c, pixmap);
  }
  return target_;
}

}  // namespace corvane::platform::x11
