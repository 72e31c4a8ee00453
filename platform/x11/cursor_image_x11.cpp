#include "platform/x11/cursor_image_x11.hpp"

#include <xcb/xfixes.h>

#include <algorithm>
#include <cstring>

namespace corvane::platform::x11 {

bool negotiateXfixes(Connection& conn) {
  if (!conn.hasExtension(&xcb_xfixes_id)) return false;
  auto version = conn.reply<xcb_xfixes_query_version_reply_t>(xcb_xfixes_query_version(conn.get(), 5, 0));
  return version && version->major_version >= 2;
}

std::optional<CursorImage> fetchCursor(Connection& conn) {
  if (!conn.ok()) return std::nullopt;
  return collectCursor(conn, askCursor(conn));
}

xcb_xfixes_get_cursor_image_cookie_t askCursor(Connection& conn) { return xcb_xfixes_get_cursor_image(conn.get()); }

std::optional<CursorImage> collectCursor(Connection& conn, xcb_xfixes_get_cursor_image_cookie_t cookie) {
  auto reply = conn.reply<xcb_xfixes_get_cursor_image_reply_t>(cookie);
  if (!reply) return std::nullopt;
  CursorImage image;
  image.x = reply->x;
  image.y = reply->y;
  image.width = reply->width;
  image.height = reply->height;
  image.xhot = reply->xhot;
  image.yhot = reply->yhot;
  image.serial = reply->cursor_serial;
  const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
  const auto count = static_cast<std::size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(reply.get()));
  if (count < std::size_t{image.width} * image.height) return std::nullopt;
  image.argb.assign(pixels, pixels + std::size_t{image.width} * image.height);
  return image;
}

void drawCursor(const CursorImage& cursor, const PixelView& frame, std::int32_t originX, std::int32_t originY) {
  const std::int64_t left = std::int64_t{cursor.x} - cursor.xhot - originX;
  const std::int64_t top = std::int64_t{cursor.y} - cursor.yhot - originY;
  for (std::uint32_t row = 0; row < cursor.height; ++row) {
    const std::int64_t fy = top + row;
    if (fy < 0 || fy >= frame.height) continue;
    auto* out = reinterpret_cast<std::uint32_t*>(frame.data + static_cast<std::size_t>(fy) * frame.stride);
    for (std::uint32_t col = 0; col < cursor.width; ++col) {
      const std::int64_t fx = left + col;
      if (fx < 0 || fx >= frame.width) continue;
      const std::uint32_t src = cursor.argb[std::size_t{row} * cursor.width + col];
      const std::uint32_t alpha = src >> 24;
      if (alpha == 0) continue;
      std::uint32_t& dst = out[fx];
      if (alpha == 255) {
        dst = src;
        continue;
      }
      // Premultiplied "over": dst = src + dst × (1 − alpha), per channel.
      std::uint32_t blended = 0xff000000u;
      for (int shift = 0; shift < 24; shift += 8) {
        const std::uint32_t s = (src >> shift) & 0xff;
        const std::uint32_t d = (dst >> shift) & 0xff;
        blended |= std::min<std::uint32_t>(255, s + (d * (255 - alpha) + 127) / 255) << shift;
      }
      dst = blended;
    }
  }
}

}  // namespace corvane::platform::x11
