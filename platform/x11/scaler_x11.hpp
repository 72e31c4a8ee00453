#pragma once
// Scales a 32-bit picture down to the stream size. Bilinear while the picture
// shrinks by at most half (every source pixel still contributes), an area
// average beyond that, where bilinear would skip rows and columns and shimmer
// on text. Never nearest-neighbour.

#include <cstddef>
#include <cstdint>

namespace corvane::platform::x11 {

struct PixelView {
  std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
};

// `src` and `dst` must not overlap. Same size copies the rows.
void scalePicture(const PixelView& src, const PixelView& dst);

}  // namespace corvane::platform::x11
