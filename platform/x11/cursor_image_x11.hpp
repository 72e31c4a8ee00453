#pragma once
// The pointer's picture (XFixes), and drawing it into a captured frame the way
// the screen shows it: the server never puts the cursor into the pixels we read.

#include "platform/x11/connection_x11.hpp"
#include "platform/x11/scaler_x11.hpp"

#include <xcb/xfixes.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::platform::x11 {

struct CursorImage {
  std::int32_t x = 0;  // pointer position, root coordinates
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t xhot = 0;
  std::int32_t yhot = 0;
  std::uint32_t serial = 0;
  std::vector<std::uint32_t> argb;  // premultiplied, row by row
};

// Asks for XFixes 2 on this connection; false when the server lacks it.
bool negotiateXfixes(Connection& conn);

std::optional<CursorImage> fetchCursor(Connection& conn);
// The same in two steps, so the question travels with others and costs no
// round trip of its own. Every question asked must be collected.
xcb_xfixes_get_cursor_image_cookie_t askCursor(Connection& conn);
std::optional<CursorImage> collectCursor(Connection& conn, xcb_xfixes_get_cursor_image_cookie_t cookie);

// Blends the cursor into `frame`, whose top-left pixel is (originX, originY)
// in root coordinates. Parts outside the frame are clipped.
void drawCursor(const CursorImage& cursor, const PixelView& frame, std::int32_t originX, std::int32_t originY);

}  // namespace corvane::platform::x11
