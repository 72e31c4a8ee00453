#include "platform/x11/overlay_x11.hpp"

#include "platform/x11/label_x11.hpp"

#include <unistd.h>
#include <xcb/shape.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

namespace corvane::platform::x11 {

namespace {

// The label is handed over in slices that fit the core protocol's request
// size, so no extension is needed for a wide screen.
constexpr std::uint32_t kMaxPutBytes = 200 * 1024;

std::int16_t coordinate(double v) { return static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))); }
std::uint16_t extent(double v) {
  return static_cast<std::uint16_t>(std::lround(std::clamp(std::isfinite(v) ? v : 0.0, 0.0, 32767.0)));
}

std::uint32_t pixelOf(const Colour& c) {
  auto byte = [](double v) { return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  return (byte(c.red) << 16) | (byte(c.green) << 8) | byte(c.blue);
}

// Only 24-bit true colour in 32-bit pixels: the label's pixels go over as
// they are drawn.
bool rootTakes32BitPixels(Connection& conn) {
  const xcb_screen_t* screen = conn.screen();
  if (screen == nullptr || screen->root_depth != 24) return false;
  const xcb_setup_t* setup = xcb_get_setup(conn.get());
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == 24) return it.data->bits_per_pixel == 32;
  }
  return false;
}

void setText(Connection& conn, xcb_window_t window, std::string_view property, std::string_view type,
             std::string_view text) {
  xcb_change_property(conn.get(), XCB_PROP_MODE_REPLACE, window, conn.atom(property), conn.atom(type), 8,
                      static_cast<std::uint32_t>(text.size()), text.data());
}

void emptyInputShape(Connection& conn, xcb_window_t window) {
  xcb_shape_rectangles(conn.get(), XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0, 0,
                       nullptr);
}

// The columns of a drawn label that differ from its background, cut out:
// `offset` is where they start. None when the text left no mark at all.
struct Columns {
  std::uint32_t offset = 0;
  LabelPicture picture;
};

std::optional<Columns> textColumns(const LabelPicture& drawn, std::uint32_t background) {
  std::uint32_t first = drawn.width, last = 0;
  for (std::uint32_t y = 0; y < drawn.height; ++y) {
    const std::uint32_t* row = drawn.pixels.data() + std::size_t{y} * drawn.width;
    for (std::uint32_t x = 0; x < drawn.width; ++x) {
      if ((row[x] & 0xffffff) == background) continue;
      first = std::min(first, x);
      last = std::max(last, x);
    }
  }
  if (first > last) return std::nullopt;
  Columns cut{first, {last - first + 1, drawn.height, {}}};
  cut.picture.pixels.reserve(std::size_t{cut.picture.width} * drawn.height);
  for (std::uint32_t y = 0; y < drawn.height; ++y) {
    const std::uint32_t* row = drawn.pixels.data() + std::size_t{y} * drawn.width;
    cut.picture.pixels.insert(cut.picture.pixels.end(), row + first, row + last + 1);
  }
  return cut;
}

// A picture into a new pixmap of root depth, in slices the core protocol takes.
xcb_pixmap_t upload(Connection& conn, const LabelPicture& picture) {
  xcb_connection_t* c = conn.get();
  const auto width = static_cast<std::uint16_t>(picture.width);
  const auto height = static_cast<std::uint16_t>(picture.height);
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  xcb_create_pixmap(c, 24, pixmap, conn.root(), width, height);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, pixmap, 0, nullptr);
  const std::uint32_t rowsPerPut = std::max<std::uint32_t>(1, kMaxPutBytes / (std::uint32_t{width} * 4));
  const bool swap = xcb_get_setup(c)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST;
  std::vector<std::uint8_t> rows;
  for (std::uint32_t y = 0; y < height; y += rowsPerPut) {
    const std::uint32_t count = std::min<std::uint32_t>(rowsPerPut, height - y);
    const std::uint32_t* from = picture.pixels.data() + std::size_t{y} * width;
    rows.resize(std::size_t{count} * width * 4);
    for (std::size_t i = 0; i < std::size_t{count} * width; ++i) {
      const std::uint32_t p = from[i];
      const std::uint8_t b[4] = {static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8),
                                 static_cast<std::uint8_t>(p >> 16), 0};
      for (int k = 0; k < 4; ++k) rows[i * 4 + k] = swap ? b[3 - k] : b[k];
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, width, static_cast<std::uint16_t>(count), 0,
                  static_cast<std::int16_t>(y), 0, 24, static_cast<std::uint32_t>(rows.size()), rows.data());
  }
  xcb_free_gc(c, gc);
  return pixmap;
}

// The label as a child window whose background is the drawn text. The
// frame is in the window's content coordinates, origin bottom left.
void addLabel(Connection& conn, xcb_window_t parent, const OverlayWindowRequest& request) {
  const OverlayLabel& label = request.label;
  const double contentHeight = request.contentRect.height;
  const double top = contentHeight - label.frame.y - label.frame.height;
  const double x0 = std::max(0.0, label.frame.x);
  const double y0 = std::max(0.0, top);
  const double x1 = std::min(request.contentRect.width, label.frame.x + label.frame.width);
  const double y1 = std::min(contentHeight, top + label.frame.height);
  if (label.text.empty() || !(x1 > x0) || !(y1 > y0)) return;
  const std::uint16_t width = extent(x1 - x0), height = extent(y1 - y0);
  if (width == 0 || height == 0) return;
  auto drawn = renderLabel(label.text, width, height, label.textColour, request.background, label.alignment);
  if (!drawn) return;
  // Only the columns the text touches go to the server (the rest of the band
  // is the window's own background): a few tens of kilobytes instead of the
  // whole band, so the hand-over fits the socket's buffer and never waits.
  auto cut = textColumns(*drawn, pixelOf(request.background));
  if (!cut) return;

  xcb_connection_t* c = conn.get();
  const xcb_pixmap_t pixmap = upload(conn, cut->picture);
  const xcb_window_t child = xcb_generate_id(c);
  const std::uint32_t values[] = {pixmap};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, child, parent, coordinate(x0 + cut->offset), coordinate(y0),
                    static_cast<std::uint16_t>(cut->picture.width), height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXMAP, values);
  xcb_free_pixmap(c, pixmap);  // the window keeps its background
  emptyInputShape(conn, child);
  xcb_map_window(c, child);
}

class X11OverlayWindow final : public OverlayWindow {
 public:
  X11OverlayWindow(std::weak_ptr<OverlayStack> stack, xcb_window_t window)
      : stack_(std::move(stack)), window_(window) {}
  ~X11OverlayWindow() override { close(); }

  std::uint32_t windowNumber() const override { return window_; }

  void orderFrontRegardless() override {
    auto stack = stack_.lock();
    if (!stack || closed_) return;
    Connection& conn = stack->conn();
    const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
    xcb_configure_window(conn.get(), window_, XCB_CONFIG_WINDOW_STACK_MODE, above);
    xcb_map_window(conn.get(), window_);
    xcb_flush(conn.get());
    stack->shown(window_);
  }

  void orderOut() override {
    auto stack = stack_.lock();
    if (!stack || closed_) return;
    stack->hidden(window_);
    xcb_unmap_window(stack->conn().get(), window_);
    xcb_flush(stack->conn().get());
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    auto stack = stack_.lock();
    if (!stack) return;
    stack->hidden(window_);
    if (!stack->conn().ok()) return;
    xcb_destroy_window(stack->conn().get(), window_);
    xcb_flush(stack->conn().get());
  }

 private:
  std::weak_ptr<OverlayStack> stack_;
  xcb_window_t window_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<OverlayWindow> OverlayStack::create(const OverlayWindowRequest& request) {
  if (!conn_.ok() || !conn_.hasExtension(&xcb_shape_id) || !rootTakes32BitPixels(conn_)) return nullptr;
  xcb_connection_t* c = conn_.get();
  const xcb_window_t window = xcb_generate_id(c);
  // Override-redirect: no window manager frames, moves or stacks it.
  const std::uint32_t values[] = {pixelOf(request.background), 1};
  auto made = xcb_create_window_checked(c, XCB_COPY_FROM_PARENT, window, conn_.root(),
                                        coordinate(request.contentRect.x), coordinate(request.contentRect.y),
                                        std::max<std::uint16_t>(1, extent(request.contentRect.width)),
                                        std::max<std::uint16_t>(1, extent(request.contentRect.height)), 0,
                                        XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                                        XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  setText(conn_, window, "WM_NAME", "STRING", "Corvane privacy");
  setText(conn_, window, "_NET_WM_NAME", "UTF8_STRING", "Corvane privacy");
  const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, conn_.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  if (request.ignoresMouseEvents) emptyInputShape(conn_, window);
  addLabel(conn_, window, request);
  if (!conn_.check(made)) return nullptr;
  return std::make_unique<X11OverlayWindow>(weak_from_this(), window);
}

bool OverlayStack::ours(std::uint32_t window) const {
  return std::find(shown_.begin(), shown_.end(), window) != shown_.end();
}

void OverlayStack::shown(std::uint32_t window) {
  if (ours(window)) return;
  if (shown_.empty()) watchRoot(true);
  shown_.push_back(window);
}

void OverlayStack::hidden(std::uint32_t window) {
  auto found = std::find(shown_.begin(), shown_.end(), window);
  if (found == shown_.end()) return;
  shown_.erase(found);
  if (shown_.empty()) watchRoot(false);
}

void OverlayStack::watchRoot(bool on) {
  if (!conn_.ok()) return;
  const std::uint32_t mask[] = {on ? std::uint32_t{XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY} : 0u};
  xcb_change_window_attributes(conn_.get(), conn_.root(), XCB_CW_EVENT_MASK, mask);
  xcb_flush(conn_.get());
}

void OverlayStack::raiseAll() {
  if (!conn_.ok()) return;
  const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
  for (std::uint32_t window : shown_) xcb_configure_window(conn_.get(), window, XCB_CONFIG_WINDOW_STACK_MODE, above);
  xcb_flush(conn_.get());
}

void OverlayStack::onEvent(const xcb_generic_event_t& event) {
  if (shown_.empty()) return;
  // Each of these may leave another top-level window above ours: a new
  // window starts at the top, a configure or circulate may raise one, a
  // window reparented to the root lands on top.
  std::uint32_t window = XCB_WINDOW_NONE;
  switch (event.response_type & 0x7f) {
    case XCB_CREATE_NOTIFY: window = reinterpret_cast<const xcb_create_notify_event_t&>(event).window; break;
    case XCB_CONFIGURE_NOTIFY: window = reinterpret_cast<const xcb_configure_notify_event_t&>(event).window; break;
    case XCB_MAP_NOTIFY: window = reinterpret_cast<const xcb_map_notify_event_t&>(event).window; break;
    case XCB_REPARENT_NOTIFY: window = reinterpret_cast<const xcb_reparent_notify_event_t&>(event).window; break;
    case XCB_CIRCULATE_NOTIFY: window = reinterpret_cast<const xcb_circulate_notify_event_t&>(event).window; break;
    default: return;
  }
  // Our own raises come back as configure events of our windows.
  if (ours(window)) return;
  raiseAll();
}

}  // namespace corvane::platform::x11
