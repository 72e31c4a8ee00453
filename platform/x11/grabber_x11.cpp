#include "platform/x11/grabber_x11.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace corvane::platform::x11 {

namespace {
// Only 24-bit colour in 32-bit pixels is read: every server we run on (Xvfb,
// Xorg with modesetting) uses it, and it is what the encoder takes as is.
bool rootIsTrueColour32(Connection& conn) {
  if (conn.screen() == nullptr || conn.screen()->root_depth < 24) return false;
  const xcb_setup_t* setup = xcb_get_setup(conn.get());
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == conn.screen()->root_depth) return it.data->bits_per_pixel == 32;
  }
  return false;
}

// The part of `a` inside `b`; none when they do not overlap.
std::optional<Rect32> intersection(const Rect32& a, const Rect32& b) {
  const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
  const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
  const std::int64_t right = std::min(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t bottom = std::min(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  if (right <= left || bottom <= top) return std::nullopt;
  return Rect32{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}
}  // namespace

std::vector<RowSpan> bandsToRead(const std::vector<RowSpan>& rows, std::uint32_t height) {
  // A gap this small is read along: its copy costs less than a request.
  constexpr int kGapRows = 16;
  std::vector<RowSpan> spans;
  for (const RowSpan& span : rows) {
    const auto top = static_cast<int>(std::clamp<std::int64_t>(span.begin, 0, height));
    const auto bottom = static_cast<int>(std::clamp<std::int64_t>(span.end, 0, height));
    if (top < bottom) spans.push_back({top, bottom});
  }
  std::sort(spans.begin(), spans.end(), [](const RowSpan& a, const RowSpan& b) { return a.begin < b.begin; });
  std::vector<RowSpan> bands;
  std::int64_t covered = 0;
  for (const RowSpan& span : spans) {
    if (!bands.empty() && span.begin <= bands.back().end + kGapRows) {
      covered -= bands.back().end - bands.back().begin;
      bands.back().end = std::max(bands.back().end, span.end);
    } else {
      bands.push_back(span);
    }
    covered += bands.back().end - bands.back().begin;
  }
  // Within an eighth of the whole: one band, and the gaps read along.
  if (bands.size() > 1 && covered * 8 >= std::int64_t{height} * 7) {
    bands = {{bands.front().begin, bands.back().end}};
  }
  return bands;
}

Grabber::Grabber(Connection& conn) : conn_(conn) {
  shmAvailable_ = rootIsTrueColour32(conn) && conn.hasExtension(&xcb_shm_id);
}

Grabber::~Grabber() { releaseSegment(); }

void Grabber::releaseSegment() {
  if (shmSeg_ != 0 && conn_.writable()) {
    xcb_shm_detach(conn_.get(), shmSeg_);
    conn_.flush();
  }
  if (shmAddr_ != nullptr) shmdt(shmAddr_);
  shmSeg_ = 0;
  shmAddr_ = nullptr;
  shmSize_ = 0;
}

bool Grabber::ensureSegment(std::size_t bytes) {
  if (shmSeg_ != 0 && shmSize_ >= bytes) return true;
  releaseSegment();
  int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  std::uint32_t seg = xcb_generate_id(conn_.get());
  const bool attached = conn_.check(xcb_shm_attach_checked(conn_.get(), seg, id, 0));
  // Marked for removal at once: the segment goes away with the last detach,
  // also when this process is killed.
  shmctl(id, IPC_RMID, nullptr);
  if (!attached) {
    shmdt(addr);
    // A server that did not answer in time is lost; one that answered with
    // an error is another machine.
    if (!conn_.ok()) return false;
    // A server on another machine cannot see our memory; copy over the socket.
    shmAvailable_ = false;
    return false;
  }
  shmSeg_ = seg;
  shmId_ = id;
  shmAddr_ = static_cast<std::uint8_t*>(addr);
  shmSize_ = bytes;
  return true;
}

bool Grabber::grabDrawable(std::uint32_t drawable, std::uint32_t width, std::uint32_t height) {
  held_.reset();
  return drawable != 0 && readInside(drawable, 0, 0, width, height);
}

bool Grabber::grab(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
  held_.reset();
  if (!conn_.ok() || width == 0 || height == 0 || width > 32767 || height > 32767) return false;
  // A monitor may reach past the edge of the screen: defined larger than the
  // framebuffer, or left behind when the screen shrank under it. The server
  // refuses any read outside the root window, so only the part that exists
  // is read and the rest of the picture stays black.
  auto root = conn_.reply<xcb_get_geometry_reply_t>(xcb_get_geometry(conn_.get(), conn_.root()));
  if (!root) return false;
  const Rect32 area{x, y, width, height};
  const std::optional<Rect32> inside = intersection(area, Rect32{0, 0, root->width, root->height});
  if (inside && inside->x == x && inside->y == y && inside->width == width && inside->height == height) {
    return readInside(conn_.root(), x, y, width, height);
  }
  if (inside && !readInside(conn_.root(), inside->x, inside->y, inside->width, inside->height)) return false;
  const std::size_t stride = std::size_t{width} * 4;
  framed_.assign(stride * height, 0);
  if (inside) {
    const std::size_t rowBytes = std::size_t{inside->width} * 4;
    const std::size_t left = static_cast<std::size_t>(inside->x - x) * 4;
    for (std::uint32_t row = 0; row < inside->height; ++row) {
      const std::size_t top = static_cast<std::size_t>(inside->y - y) + row;
      std::memcpy(framed_.data() + top * stride + left, pixels_ + row * stride_, rowBytes);
    }
  }
  pixels_ = framed_.data();
  stride_ = stride;
  return true;
}

bool Grabber::grabRows(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                       const std::vector<RowSpan>& rows, bool& whole) {
  const Rect32 area{x, y, width, height};
  whole = !(held_ && held_->x == x && held_->y == y && held_->width == width && held_->height == height &&
            shmSeg_ != 0 && pixels_ == shmAddr_ && conn_.ok());
  if (!whole) {
    // The requests go out together and the replies are collected after, so
    // many bands cost one round trip.
    std::vector<xcb_shm_get_image_cookie_t> cookies;
    for (const RowSpan& span : bandsToRead(rows, height)) {
      const auto top = static_cast<std::uint32_t>(span.begin);
      const auto bottom = static_cast<std::uint32_t>(span.end);
      cookies.push_back(xcb_shm_get_image(conn_.get(), conn_.root(), static_cast<std::int16_t>(x),
                                          static_cast<std::int16_t>(y + static_cast<std::int32_t>(top)),
                                          static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(bottom - top),
                                          ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shmSeg_,
                                          static_cast<std::uint32_t>(stride_ * top)));
    }
    bool read = true;
    for (const auto& cookie : cookies) read = static_cast<bool>(conn_.reply<xcb_shm_get_image_reply_t>(cookie)) && read;
    if (read) return true;
    // The screen may have shrunk under the band: read it all again, as a
    // first grab would.
    whole = true;
  }
  if (!grab(x, y, width, height)) return false;
  if (shmSeg_ != 0 && pixels_ == shmAddr_) held_ = area;
  return true;
}

bool Grabber::readInside(std::uint32_t drawable, std::int32_t x, std::int32_t y, std::uint32_t width,
                         std::uint32_t height) {
  if (!conn_.ok() || width == 0 || height == 0 || width > 32767 || height > 32767) return false;
  const auto x16 = static_cast<std::int16_t>(x);
  const auto y16 = static_cast<std::int16_t>(y);
  const auto w16 = static_cast<std::uint16_t>(width);
  const auto h16 = static_cast<std::uint16_t>(height);
  const std::size_t bytes = std::size_t{width} * height * 4;
  if (shmAvailable_ && ensureSegment(bytes)) {
    auto cookie = xcb_shm_get_image(conn_.get(), drawable, x16, y16, w16, h16, ~0u,
                                    XCB_IMAGE_FORMAT_Z_PIXMAP, shmSeg_, 0);
    auto reply = conn_.reply<xcb_shm_get_image_reply_t>(cookie);
    if (!reply) return false;
    pixels_ = shmAddr_;
    stride_ = std::size_t{width} * 4;
    return true;
  }
  auto cookie = xcb_get_image(conn_.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x16, y16, w16, h16, ~0u);
  auto reply = conn_.reply<xcb_get_image_reply_t>(cookie);
  if (!reply || reply->depth < 24) return false;
  const auto length = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
  if (length < bytes) return false;
  copy_.assign(xcb_get_image_data(reply.get()), xcb_get_image_data(reply.get()) + bytes);
  pixels_ = copy_.data();
  stride_ = std::size_t{width} * 4;
  return true;
}

}  // namespace corvane::platform::x11
