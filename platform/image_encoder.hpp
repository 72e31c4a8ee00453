#pragma once
// The channel's image context: turns one picture (BGRA or 4:2:0 planes) into
// a baseline JPEG. One encoder per channel, kept for the channel's life, so
// that its compressor and output buffers are made once and reused for every
// frame, and so that it can build a frame on the previous one of its stream.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/screen_capture.hpp"

namespace corvane::platform {

class ImageEncoder {
 public:
  virtual ~ImageEncoder() = default;
  // Encodes `image` (32-bit BGRA or planes) at `quality`, a fraction 0..1 (0.9, 0.72
  // and 0.55 are the presets). The bytes stay valid until the next call on
  // this encoder; an empty span means the encoding failed. Not thread-safe:
  // one caller at a time (the channel's frames queue).
  virtual std::span<const std::uint8_t> encodeJpeg(const PixelBuffer& image, double quality) = 0;
};

using ImageEncoderFactory = std::function<std::unique_ptr<ImageEncoder>()>;

// The libjpeg-turbo encoder (platform/jpeg), the same on every desktop.
std::unique_ptr<ImageEncoder> makeJpegImageEncoder();

// The quality fraction as the 1..100 scale of libjpeg: 0.9 -> 90.
int jpegQualityPercent(double quality);

}  // namespace corvane::platform
