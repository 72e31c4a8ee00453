#pragma once
// The overlay's line of text, drawn on the client side with cairo and pango
// (anti-aliased, the desktop's sans-serif face) into a picture that the
// overlay then hands to the server once.

#include "platform/desktop.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::platform::x11 {

// 32-bit pixels in the machine's byte order, 0x00RRGGBB, rows `width` apart.
struct LabelPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> pixels;
};

// `text` in `textColour` on `background`, vertically centred in the picture
// and aligned as asked; a text wider than the picture ends in an ellipsis.
// None when the picture is empty or cairo cannot draw.
std::optional<LabelPicture> renderLabel(const std::string& text, std::uint32_t width, std::uint32_t height,
                                        const Colour& textColour, const Colour& background, TextAlignment alignment);

}  // namespace corvane::platform::x11
