#include "platform/x11/label_x11.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace corvane::platform::x11 {

namespace {
// The size of an ordinary label on the desktop (13 points at 96 dpi).
constexpr const char* kLabelFont = "Sans 13";

double channel(double value) { return std::clamp(value, 0.0, 1.0); }

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct ObjectDeleter {
  void operator()(void* o) const { g_object_unref(o); }
};
struct FontDeleter {
  void operator()(PangoFontDescription* f) const { pango_font_description_free(f); }
};
}  // namespace

std::optional<LabelPicture> renderLabel(const std::string& text, std::uint32_t width, std::uint32_t height,
                                        const Colour& textColour, const Colour& background, TextAlignment alignment) {
  if (width == 0 || height == 0 || width > 32767 || height > 32767) return std::nullopt;
  std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(width), static_cast<int>(height)));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  std::unique_ptr<cairo_t, ContextDeleter> cr(cairo_create(surface.get()));
  cairo_set_source_rgb(cr.get(), channel(background.red), channel(background.green), channel(background.blue));
  cairo_paint(cr.get());

  std::unique_ptr<PangoLayout, ObjectDeleter> layout(pango_cairo_create_layout(cr.get()));
  std::unique_ptr<PangoFontDescription, FontDeleter> font(pango_font_description_from_string(kLabelFont));
  pango_layout_set_font_description(layout.get(), font.get());
  pango_layout_set_text(layout.get(), text.c_str(), static_cast<int>(text.size()));
  pango_layout_set_width(layout.get(), static_cast<int>(width) * PANGO_SCALE);
  pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
  pango_layout_set_alignment(layout.get(), alignment == TextAlignment::Centre  ? PANGO_ALIGN_CENTER
                                           : alignment == TextAlignment::Right ? PANGO_ALIGN_RIGHT
                                                                               : PANGO_ALIGN_LEFT);
  int textWidth = 0, textHeight = 0;
  pango_layout_get_pixel_size(layout.get(), &textWidth, &textHeight);
  cairo_move_to(cr.get(), 0, (static_cast<double>(height) - textHeight) / 2);
  cairo_set_source_rgb(cr.get(), channel(textColour.red), channel(textColour.green), channel(textColour.blue));
  pango_cairo_show_layout(cr.get(), layout.get());
  cairo_surface_flush(surface.get());
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;

  LabelPicture picture{width, height, std::vector<std::uint32_t>(std::size_t{width} * height)};
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get()));
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(picture.pixels.data() + std::size_t{y} * width, data + y * stride, std::size_t{width} * 4);
  }
  return picture;
}

}  // namespace corvane::platform::x11

// Fontconfig keeps the patterns pango loads through it for the life of the
// process and points at them with encoded offsets, which the leak checker
// cannot follow; it would report them at every exit of a process that drew a
// label. Read only when the process runs under the leak checker.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
