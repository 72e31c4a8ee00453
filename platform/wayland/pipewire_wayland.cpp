#include "platform/wayland/pipewire_wayland.hpp"

#include "platform/wayland/frame_changes_wayland.hpp"  // addRows

// PipeWire's headers are C with inline code the C++ pedantic warnings object to.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include <unistd.h>

namespace corvane::platform::wayland {

namespace {

// The largest cursor bitmap we make room for. The compositor asks for one
// fixed size (mutter 43: 384x384); a range that does not reach it leaves the
// buffers without cursor metadata at all.
constexpr std::uint32_t kCursorMax = 1024;

// A cast that reached streaming owes us its first picture at once: mutter
// redraws the stage when a consumer starts. Mutter 43 with more than one
// monitor sends cursor-only buffers instead (the first about 25 ms after
// streaming, more while the other monitor redraws), and now and then never
// the picture: a still monitor then stays without any, most often the one
// with the pointer (scripts/wayland-first-picture shows it without us). When
// none came in this long, the stream is connected again, which makes the
// compositor start the cast afresh and redraw; each try succeeds more often
// than not, so a few are enough, and a cast that never pictures costs no
// more than these.
constexpr std::chrono::milliseconds kFirstPictureWait{200};
constexpr int kFirstPictureTries = 10;
// How long a cast may be connected and not streaming before it is lost: a
// first connection that is never linked, one connected again whose node went
// away between our disconnect and connect, or a link that went away under a
// stream that was streaming (the session manager that made it ended, say).
// PipeWire leaves such a stream waiting or paused and says nothing else, so
// the cast would stay silent.
constexpr std::chrono::seconds kStreamWait{3};
// The most the buffers of one cast should take in all, where more than four
// would.
constexpr std::uint64_t kBufferBudget = std::uint64_t{256} << 20;

// Sets `timer` of `loop` to fire once, after `delay` (at least 1 ns: a
// zero value would disarm it).
void armTimer(pw_thread_loop* loop, spa_source* timer, std::chrono::nanoseconds delay) {
  const auto ns = std::max<std::int64_t>(delay.count(), 1);
  timespec value{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  pw_loop_update_timer(pw_thread_loop_get_loop(loop), timer, &value, nullptr, false);
}

void disarmTimer(pw_thread_loop* loop, spa_source* timer) {
  timespec zero{0, 0};
  pw_loop_update_timer(pw_thread_loop_get_loop(loop), timer, &zero, nullptr, false);
}

std::size_t cursorMetaSize(std::uint32_t width, std::uint32_t height) {
  return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + std::size_t{width} * height * 4;
}

// A cursor bitmap in one of the 32-bit formats, to premultiplied ARGB.
std::optional<CursorBitmap> readBitmap(const spa_meta_cursor& cursor, const spa_meta_bitmap& bitmap,
                                       std::size_t metaSize) {
  CursorBitmap out;
  out.width = bitmap.size.width;
  out.height = bitmap.size.height;
  out.xhot = cursor.hotspot.x;
  out.yhot = cursor.hotspot.y;
  if (out.width == 0 || out.height == 0 || out.width > kCursorMax || out.height > kCursorMax) return std::nullopt;
  const std::size_t stride = bitmap.stride > 0 ? static_cast<std::size_t>(bitmap.stride) : out.width * 4;
  const std::size_t start = std::size_t{cursor.bitmap_offset} + bitmap.offset;
  if (stride < out.width * 4 || start + stride * (out.height - 1) + out.width * 4 > metaSize) return std::nullopt;
  const auto* base = reinterpret_cast<const std::uint8_t*>(&cursor) + start;
  int r = 0, g = 1, b = 2, a = 3;  // byte order of RGBA
  switch (bitmap.format) {
    case SPA_VIDEO_FORMAT_RGBA: break;
    case SPA_VIDEO_FORMAT_BGRA: r = 2; b = 0; break;
    case SPA_VIDEO_FORMAT_ARGB: a = 0; r = 1; g = 2; b = 3; break;
    case SPA_VIDEO_FORMAT_ABGR: a = 0; b = 1; g = 2; r = 3; break;
    default: return std::nullopt;
  }
  out.argb.resize(std::size_t{out.width} * out.height);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const std::uint8_t* row = base + y * stride;
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const std::uint8_t* p = row + x * 4;
      out.argb[y * out.width + x] = (std::uint32_t{p[a]} << 24) | (std::uint32_t{p[r]} << 16) |
                                    (std::uint32_t{p[g]} << 8) | p[b];
    }
  }
  return out;
}

}  // namespace

CursorUpdate readCursorMeta(const void* meta, std::size_t size) {
  CursorUpdate update;
  if (!meta || size < sizeof(spa_meta_cursor)) return update;
  const auto& cursor = *static_cast<const spa_meta_cursor*>(meta);
  if (!spa_meta_cursor_is_valid(&cursor)) return update;
  update.valid = true;
  update.x = cursor.position.x;
  update.y = cursor.position.y;
  if (cursor.bitmap_offset < sizeof(spa_meta_cursor) || std::size_t{cursor.bitmap_offset} + sizeof(spa_meta_bitmap) > size) {
    return update;
  }
  const auto& bitmap =
      *reinterpret_cast<const spa_meta_bitmap*>(static_cast<const std::uint8_t*>(meta) + cursor.bitmap_offset);
  if (bitmap.format == 0) return update;  // no new picture
  if (bitmap.offset == 0) {
    update.hidden = true;
  } else {
    update.bitmap = readBitmap(cursor, bitmap, size);
  }
  return update;
}

std::optional<std::vector<RowSpan>> readDamageMeta(const void* meta, std::size_t size, int height) {
  if (!meta || height <= 0) return std::nullopt;
  std::vector<RowSpan> rows;
  bool any = false;
  const auto* regions = static_cast<const spa_meta_region*>(meta);
  for (std::size_t i = 0; (i + 1) * sizeof(spa_meta_region) <= size; ++i) {
    const spa_meta_region& r = regions[i];
    if (!spa_meta_region_is_valid(&r)) break;
    any = true;
    const long long top = std::clamp<long long>(r.region.position.y, 0, height);
    const long long bottom = std::clamp<long long>(static_cast<long long>(r.region.position.y) + r.region.size.height, 0, height);
    if (bottom <= top) continue;
    addRows(rows, {static_cast<int>(top), static_cast<int>(bottom)});
  }
  if (!any) return std::nullopt;
  return rows;
}

struct PipeWireReceiver::Impl {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook coreListener{};
  spa_hook streamListener{};
  FrameHandler onFrame;
  FailureHandler onFailure;
  WakeHandler onWake;
  spa_source* timer = nullptr;
  spa_source* firstPictureTimer = nullptr;
  spa_source* streamTimer = nullptr;  // fires kStreamWait after it stopped streaming
  spa_video_info_raw format{};
  bool haveFormat = false;
  bool failed = false;
  bool streaming = false;  // reached streaming since the last connect
  bool flowing = false;    // streaming now
  std::uint32_t node = 0;
  // The buffer of the pixels handed over last, kept from the compositor
  // until newer pixels have been handed over (see ReceivedFrame).
  pw_buffer* held = nullptr;
  // The rows redrawn in buffers whose pixels were skipped since the last
  // handed over, unless one of them did not say.
  std::vector<RowSpan> carried;
  bool carriedUnknown = false;
  bool pictured = false;      // a buffer with pixels has come
  bool reconnecting = false;  // our own disconnect, not the compositor's
  int reconnects = 0;

  void fail(const std::string& why) {
    if (failed) return;
    failed = true;
    onFailure(why);
  }

  static void onTimer(void* data, std::uint64_t /*expirations*/) {
    auto* self = static_cast<Impl*>(data);
    if (self->onWake && !self->failed) self->onWake();
  }

  static void onCoreError(void* data, uint32_t id, int /*seq*/, int res, const char* message) {
    auto* self = static_cast<Impl*>(data);
    if (id == PW_ID_CORE || res == -EPIPE) self->fail(std::string("pipewire: ") + (message ? message : spa_strerror(res)));
  }

  static void onStateChanged(void* data, pw_stream_state /*old*/, pw_stream_state state, const char* error) {
    auto* self = static_cast<Impl*>(data);
    if (state == PW_STREAM_STATE_ERROR) self->fail(std::string("stream error: ") + (error ? error : ""));
    const bool wasFlowing = std::exchange(self->flowing, state == PW_STREAM_STATE_STREAMING);
    if (state == PW_STREAM_STATE_STREAMING) {
      self->streaming = true;
      if (self->streamTimer) disarmTimer(self->loop, self->streamTimer);
      if (!self->pictured) self->awaitFirstPicture();
    }
    // Paused under us: unless it streams again in time, the cast is lost.
    if (wasFlowing && state == PW_STREAM_STATE_PAUSED && !self->reconnecting) self->awaitStreaming();
    // The node went away under us: its compositor ended the cast or died.
    if (state == PW_STREAM_STATE_UNCONNECTED && self->streaming && !self->reconnecting) {
      self->fail("stream disconnected");
    }
  }

  void awaitStreaming() {
    if (streamTimer) armTimer(loop, streamTimer, kStreamWait);
  }

  // Armed only while not streaming, and disarmed by streaming.
  static void onStreamTimer(void* data, std::uint64_t /*expirations*/) {
    auto* self = static_cast<Impl*>(data);
    if (!self->failed && !self->flowing) self->fail("the cast is not streaming");
  }

  void awaitFirstPicture() {
    if (!firstPictureTimer || reconnects >= kFirstPictureTries) return;
    armTimer(loop, firstPictureTimer, kFirstPictureWait);
  }

  static void onFirstPictureTimer(void* data, std::uint64_t /*expirations*/) {
    auto* self = static_cast<Impl*>(data);
    // Not streaming is the stream timer's to judge.
    if (self->failed || self->pictured || !self->streaming) return;
    if (self->reconnects >= kFirstPictureTries) return;
    ++self->reconnects;
    self->release();
    self->reconnecting = true;
    pw_stream_disconnect(self->stream);
    self->reconnecting = false;
    self->streaming = false;
    if (self->connect() < 0) {
      self->fail("stream could not be connected again");
      return;
    }
    // Streaming again re-arms the timer for the picture (awaitFirstPicture).
    self->awaitStreaming();
  }

  // The stream's formats: BGRx or BGRA at any size, and no frame rate limit
  // asked (see the header).
  int connect() {
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle defaultSize = SPA_RECTANGLE(1280, 720), minSize = SPA_RECTANGLE(1, 1),
                  maxSize = SPA_RECTANGLE(16384, 16384);
    spa_fraction zero = SPA_FRACTION(0, 1), defaultRate = SPA_FRACTION(1000, 1),
                 maxRate = SPA_FRACTION(1000, 1), minRate = SPA_FRACTION(1, 1);
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&zero), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&defaultRate, &minRate, &maxRate)));
    return pw_stream_connect(stream, PW_DIRECTION_INPUT, node,
                             static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                             params, 1);
  }

  static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Impl*>(data);
    if (!param || id != SPA_PARAM_Format) return;
    if (spa_format_video_raw_parse(param, &self->format) < 0) return;
    self->haveFormat = true;
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[4];
    // Eight buffers, at least three: one held back with the last pixels, one
    // the compositor draws into, and room for those on their way to a
    // consumer that the machine's load keeps from running. A compositor that
    // finds none free skips the redraw, and mutter 43 never sends it later:
    // with four, a picture sent soon after another was lost in a third of
    // the runs on a loaded machine, with eight in none (mutter itself asks
    // for up to sixteen; at 1280x720 each is 3.7 MB). A very large monitor
    // gets fewer, down to the four asked for before, so that they stay
    // within kBufferBudget (a 4K monitor's are 33 MB each).
    const std::uint64_t pictureBytes =
        std::max<std::uint64_t>(std::uint64_t{self->format.size.width} * self->format.size.height * 4, 1);
    const int count = static_cast<int>(std::clamp<std::uint64_t>(kBufferBudget / pictureBytes, 4, 8));
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(count, 3, 16), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(static_cast<int>(cursorMetaSize(384, 384)), static_cast<int>(cursorMetaSize(1, 1)),
                                 static_cast<int>(cursorMetaSize(kCursorMax, kCursorMax)))));
    // Where the compositor says what it redrew (newer mutters do), only
    // those rows are compared. Room for 16 regions; a compositor with more
    // sends their bounds.
    params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(static_cast<int>(sizeof(spa_meta_region) * 16), static_cast<int>(sizeof(spa_meta_region)),
                                 static_cast<int>(sizeof(spa_meta_region) * 16))));
    pw_stream_update_params(self->stream, params, 4);
  }

  static void onProcess(void* data) {
    auto* self = static_cast<Impl*>(data);
    // Only the newest buffer matters: older ones are given back unread.
    pw_buffer* newest = nullptr;
    while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) {
      if (newest) {
        // A cursor-only update in the skipped buffer would be lost: keep its
        // position by reading it first.
        self->deliver(*newest->buffer, /*picture=*/false);
        pw_stream_queue_buffer(self->stream, newest);
      }
      newest = b;
    }
    if (!newest) return;
    if (!self->deliver(*newest->buffer, true)) {
      pw_stream_queue_buffer(self->stream, newest);
      return;
    }
    // The handler has compared the new pixels with the held ones: those can
    // go back now.
    if (self->held) pw_stream_queue_buffer(self->stream, self->held);
    self->held = newest;
  }

  // The compositor frees its buffers (a new format, a disconnect): the held
  // pixels go with them.
  static void onRemoveBuffer(void* data, pw_buffer* buffer) {
    auto* self = static_cast<Impl*>(data);
    if (buffer != self->held) return;
    self->held = nullptr;
    self->pictureGone();
  }

  // Gives the held buffer back, before a disconnect of our own.
  void release() {
    if (!held) return;
    pw_stream_queue_buffer(stream, std::exchange(held, nullptr));
    pictureGone();
  }

  void pictureGone() {
    carried.clear();
    carriedUnknown = false;
    ReceivedFrame frame;
    frame.pictureGone = true;
    onFrame(frame);
  }

  // Whether pixels were handed over.
  bool deliver(const spa_buffer& buffer, bool picture) {
    ReceivedFrame frame;
    std::size_t metaSize = 0;
    for (std::uint32_t i = 0; i < buffer.n_metas; ++i) {
      if (buffer.metas[i].type == SPA_META_Cursor) metaSize = buffer.metas[i].size;
    }
    if (void* cursor = spa_buffer_find_meta_data(&buffer, SPA_META_Cursor, sizeof(spa_meta_cursor))) {
      frame.cursor = readCursorMeta(cursor, metaSize);
    }
    if (pixelsOf(buffer, frame)) {
      // What this buffer redrew adds to what skipped ones did: the handler
      // compares the pixels with the last it was given, not the last sent.
      if (auto damage = damageOf(buffer, frame.height)) {
        for (const RowSpan& r : *damage) addRows(carried, r);
      } else {
        carriedUnknown = true;
      }
      if (picture) {
        if (!carriedUnknown) frame.damage = std::move(carried);
        carried.clear();
        carriedUnknown = false;
      } else {
        frame.data = nullptr;
      }
    }
    if (frame.data) pictured = true;
    if (frame.data || frame.cursor.valid) onFrame(frame);
    return frame.data != nullptr;
  }

  // The buffer's pixels, into `frame`; false when it brings none (cursor
  // only, marked corrupted, not in a format we read, rows shorter than the
  // picture is wide, or smaller than its rows say).
  bool pixelsOf(const spa_buffer& buffer, ReceivedFrame& frame) const {
    if (!haveFormat || buffer.n_datas == 0 || !buffer.datas[0].data || !buffer.datas[0].chunk) return false;
    const spa_data& d = buffer.datas[0];
    const int width = static_cast<int>(format.size.width);
    const int height = static_cast<int>(format.size.height);
    const std::size_t stride =
        d.chunk->stride > 0 ? static_cast<std::size_t>(d.chunk->stride) : static_cast<std::size_t>(width) * 4;
    const bool corrupted = (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0;
    const bool bgr = format.format == SPA_VIDEO_FORMAT_BGRx || format.format == SPA_VIDEO_FORMAT_BGRA;
    if (corrupted || !bgr || d.chunk->size == 0 || width <= 0 || height <= 0 ||
        stride < static_cast<std::size_t>(width) * 4 ||
        d.chunk->offset + stride * (height - 1) + static_cast<std::size_t>(width) * 4 > d.maxsize) {
      return false;
    }
    frame.data = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
    frame.width = width;
    frame.height = height;
    frame.stride = stride;
    return true;
  }

  static std::optional<std::vector<RowSpan>> damageOf(const spa_buffer& buffer, int height) {
    for (std::uint32_t i = 0; i < buffer.n_metas; ++i) {
      const spa_meta& meta = buffer.metas[i];
      if (meta.type == SPA_META_VideoDamage) return readDamageMeta(meta.data, meta.size, height);
    }
    return std::nullopt;
  }
};

namespace {
const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.error = &PipeWireReceiver::Impl::onCoreError;
  return e;
}();
const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = &PipeWireReceiver::Impl::onStateChanged;
  e.param_changed = &PipeWireReceiver::Impl::onParamChanged;
  e.process = &PipeWireReceiver::Impl::onProcess;
  e.remove_buffer = &PipeWireReceiver::Impl::onRemoveBuffer;
  return e;
}();
}  // namespace

std::unique_ptr<PipeWireReceiver> PipeWireReceiver::connect(std::uint32_t node, FrameHandler onFrame,
                                                            FailureHandler onFailure, WakeHandler onWake,
                                                            int remote) {
  // The remote is ours from here, whatever happens.
  struct Remote {
    int fd;
    ~Remote() {
      if (fd >= 0) close(fd);
    }
  } owned{remote};
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
  auto impl = std::make_unique<Impl>();
  impl->onFrame = std::move(onFrame);
  impl->onFailure = std::move(onFailure);
  impl->onWake = std::move(onWake);
  impl->loop = pw_thread_loop_new("corvane-cast", nullptr);
  if (!impl->loop) return nullptr;
  std::unique_ptr<PipeWireReceiver> receiver(new PipeWireReceiver(std::move(impl)));
  Impl& s = *receiver->impl_;
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
  if (!s.context || pw_thread_loop_start(s.loop) < 0) return nullptr;

  pw_thread_loop_lock(s.loop);
  if (owned.fd >= 0) {
    // PipeWire owns the descriptor now.
    s.core = pw_context_connect_fd(s.context, std::exchange(owned.fd, -1), nullptr, 0);
  } else {
    s.core = pw_context_connect(s.context, nullptr, 0);
  }
  if (!s.core) {
    pw_thread_loop_unlock(s.loop);
    return nullptr;
  }
  pw_core_add_listener(s.core, &s.coreListener, &kCoreEvents, &s);
  s.timer = pw_loop_add_timer(pw_thread_loop_get_loop(s.loop), &Impl::onTimer, &s);
  s.stream = pw_stream_new(s.core, "corvane-screen",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!s.stream) {
    pw_thread_loop_unlock(s.loop);
    return nullptr;
  }
  pw_stream_add_listener(s.stream, &s.streamListener, &kStreamEvents, &s);
  s.firstPictureTimer = pw_loop_add_timer(pw_thread_loop_get_loop(s.loop), &Impl::onFirstPictureTimer, &s);
  s.streamTimer = pw_loop_add_timer(pw_thread_loop_get_loop(s.loop), &Impl::onStreamTimer, &s);
  s.node = node;
  const int r = s.connect();
  if (r >= 0) s.awaitStreaming();
  pw_thread_loop_unlock(s.loop);
  if (r < 0) return nullptr;
  return receiver;
}

PipeWireReceiver::PipeWireReceiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void PipeWireReceiver::wakeAfter(std::chrono::nanoseconds delay) {
  if (impl_->timer) armTimer(impl_->loop, impl_->timer, delay);
}

PipeWireReceiver::~PipeWireReceiver() {
  Impl& s = *impl_;
  if (s.loop) pw_thread_loop_stop(s.loop);
  // The loop's thread has ended, but destroying the stream still tells its
  // listener that it is now unconnected, on this thread: that is our own
  // ending, not the compositor's, so no one hears of it.
  if (s.stream) spa_hook_remove(&s.streamListener);
  if (s.core) spa_hook_remove(&s.coreListener);
  s.failed = true;
  if (s.timer) pw_loop_destroy_source(pw_thread_loop_get_loop(s.loop), s.timer);
  if (s.firstPictureTimer) pw_loop_destroy_source(pw_thread_loop_get_loop(s.loop), s.firstPictureTimer);
  if (s.streamTimer) pw_loop_destroy_source(pw_thread_loop_get_loop(s.loop), s.streamTimer);
  if (s.stream) pw_stream_destroy(s.stream);
  if (s.core) pw_core_disconnect(s.core);
  if (s.context) pw_context_destroy(s.context);
  if (s.loop) pw_thread_loop_destroy(s.loop);
}

}  // namespace corvane::platform::wayland
