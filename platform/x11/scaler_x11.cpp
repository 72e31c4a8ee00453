#include "platform/x11/scaler_x11.hpp"

#include <pixman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace corvane::platform::x11 {

void scalePicture(const PixelView& src, const PixelView& dst) {
  if (src.width == 0 || src.height == 0 || dst.width == 0 || dst.height == 0) return;
  if (src.width == dst.width && src.height == dst.height) {
    for (std::uint32_t row = 0; row < src.height; ++row) {
      std::memcpy(dst.data + row * dst.stride, src.data + row * src.stride, std::size_t{src.width} * 4);
    }
    return;
  }
  pixman_image_t* from = pixman_image_create_bits(PIXMAN_x8r8g8b8, static_cast<int>(src.width),
                                                  static_cast<int>(src.height),
                                                  reinterpret_cast<std::uint32_t*>(src.data),
                                                  static_cast<int>(src.stride));
  pixman_image_t* to = pixman_image_create_bits(PIXMAN_x8r8g8b8, static_cast<int>(dst.width),
                                                static_cast<int>(dst.height),
                                                reinterpret_cast<std::uint32_t*>(dst.data),
                                                static_cast<int>(dst.stride));
  const double sx = static_cast<double>(src.width) / dst.width;
  const double sy = static_cast<double>(src.height) / dst.height;
  pixman_transform_t transform;
  pixman_transform_init_scale(&transform, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy));
  pixman_image_set_transform(from, &transform);
  // Edge pixels repeat outward, so the last row and column are not blended
  // with black.
  pixman_image_set_repeat(from, PIXMAN_REPEAT_PAD);
  if (std::max(sx, sy) <= 2.0) {
    pixman_image_set_filter(from, PIXMAN_FILTER_BILINEAR, nullptr, 0);
  } else {
    int count = 0;
    pixman_fixed_t* params = pixman_filter_create_separable_convolution(
        &count, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy), PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX,
        PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, 1, 1);
    pixman_image_set_filter(from, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, count);
    std::free(params);
  }
  pixman_image_composite32(PIXMAN_OP_SRC, from, nullptr, to, 0, 0, 0, 0, 0, 0, static_cast<int>(dst.width),
                           static_cast<int>(dst.height));
  pixman_image_unref(from);
  pixman_image_unref(to);
}

}  // namespace corvane::platform::x11
