// The PipeWire receiver against a video source of the test's own on the
// private PipeWire: the receiver keeps the buffer of the pixels it handed
// over from the source until newer pixels have been handed over, and when
// the source changes its size (its buffers are made again) it says the
// picture is gone before any pixels of the new size.

#include "platform/wayland/pipewire_wayland.hpp"
#include "tests/wayland/headless_mutter.hpp"

#include <gtest/gtest.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using wayland::PipeWireReceiver;
using wayland::ReceivedFrame;

// A BGRx source that draws when told: each picture one value in every byte.
// It draws into every free buffer it can get and sends one, so a buffer the
// receiver gave back too early would hold a newer picture than it should.
class TestSource {
 public:
  TestSource(int width, int height) : width_(width), height_(height) {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("test-source", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    pw_thread_loop_start(loop_);
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_) {
      stream_ = pw_stream_new(core_, "test-source",
                              pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                                PW_KEY_MEDIA_CATEGORY, "Capture", nullptr));
    }
    if (stream_) {
      static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.param_changed = &TestSource::onParamChanged;
        e.state_changed = &TestSource::onStateChanged;
        e.remove_buffer = &TestSource::onRemoveBuffer;
        return e;
      }();
      pw_stream_add_listener(stream_, &listener_, &events, this);
      std::uint8_t buffer[512];
      const spa_pod* params[1] = {format(buffer, sizeof buffer)};
      pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    }
    pw_thread_loop_unlock(loop_);
  }

  ~TestSource() {
    pw_thread_loop_stop(loop_);
    if (stream_) pw_stream_destroy(stream_);
    if (core_) pw_core_disconnect(core_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }

  // The source's node, once PipeWire has made it (within a bound).
  std::uint32_t node() {
    for (int i = 0; i < 500; ++i) {
      pw_thread_loop_lock(loop_);
      const std::uint32_t id = stream_ ? pw_stream_get_node_id(stream_) : SPA_ID_INVALID;
      pw_thread_loop_unlock(loop_);
      if (id != SPA_ID_INVALID) return id;
      std::this_thread::sleep_for(10ms);
    }
    return SPA_ID_INVALID;
  }

  // Draws `value` into every free buffer and sends one, saying it redrew
  // `redrawn` rows where given (and giving rows `strideShortBy` bytes
  // shorter than the picture's width, as a broken source would); false when
  // none was free (not streaming yet).
  bool draw(std::uint8_t value, std::optional<RowSpan> redrawn = std::nullopt, int strideShortBy = 0) {
    pw_thread_loop_lock(loop_);
    while (pw_buffer* b = pw_stream_dequeue_buffer(stream_)) spare_.push_back(b);
    bool sent = false;
    for (pw_buffer* b : spare_) {
      spa_data& d = b->buffer->datas[0];
      if (!d.data) continue;
      const std::size_t bytes = std::size_t{static_cast<std::uint32_t>(width_)} * 4 * height_;
      std::memset(d.data, value, std::min<std::size_t>(bytes, d.maxsize));
      d.chunk->offset = 0;
      d.chunk->stride = width_ * 4 - strideShortBy;
      d.chunk->size = static_cast<std::uint32_t>(std::min<std::size_t>(bytes, d.maxsize));
      d.chunk->flags = 0;
    }
    if (!spare_.empty()) {
      spa_buffer* b = spare_.front()->buffer;
      if (auto* regions = static_cast<spa_meta_region*>(
              spa_buffer_find_meta_data(b, SPA_META_VideoDamage, sizeof(spa_meta_region) * 2))) {
        std::memset(regions, 0, sizeof(spa_meta_region) * 2);
        if (redrawn) {
          regions[0].region.position.y = redrawn->begin;
          regions[0].region.size.width = static_cast<std::uint32_t>(width_);
          regions[0].region.size.height = static_cast<std::uint32_t>(redrawn->end - redrawn->begin);
        }
      }
      pw_stream_queue_buffer(stream_, spare_.front());
      spare_.erase(spare_.begin());
      pw_stream_trigger_process(stream_);
      sent = true;
    }
    pw_thread_loop_unlock(loop_);
    return sent;
  }

  // Offers only the new size: the link negotiates again and the buffers are
  // made anew.
  void resize(int width, int height) {
    pw_thread_loop_lock(loop_);
    width_ = width;
    height_ = height;
    std::uint8_t buffer[512];
    const spa_pod* params[1] = {format(buffer, sizeof buffer)};
    pw_stream_update_params(stream_, params, 1);
    pw_thread_loop_unlock(loop_);
  }

  bool connected() const { return stream_ != nullptr; }

  // Whether, within `timeout`, the source streamed to a consumer and then
  // stopped streaming (the consumer let go of it).
  bool waitUntilLeftAfterStreaming(std::chrono::milliseconds timeout) {
    std::unique_lock lock(stateMutex_);
    return stateChanged_.wait_for(lock, timeout, [&] { return leftAfterStreaming_; });
  }

 private:
  const spa_pod* format(std::uint8_t* buffer, std::size_t size) const {
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, static_cast<std::uint32_t>(size));
    spa_rectangle picture = SPA_RECTANGLE(static_cast<std::uint32_t>(width_), static_cast<std::uint32_t>(height_));
    spa_fraction zero = SPA_FRACTION(0, 1), rate = SPA_FRACTION(30, 1), least = SPA_FRACTION(1, 1),
                 most = SPA_FRACTION(1000, 1);
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&picture),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&zero), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate, &least, &most)));
  }

  static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<TestSource*>(data);
    if (!param || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    const int stride = static_cast<int>(info.size.width) * 4;
    std::uint8_t buffer[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[2] = {
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(6, 3, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
            SPA_POD_Int(stride * static_cast<int>(info.size.height)), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
            SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd))),
        // Room for two regions of damage, as a compositor that says what it
        // redrew offers.
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
            SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(sizeof(spa_meta_region) * 2))))};
    pw_stream_update_params(self->stream_, params, 2);
  }

  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<TestSource*>(data);
    std::lock_guard lock(self->stateMutex_);
    if (state == PW_STREAM_STATE_STREAMING) self->streamed_ = true;
    if (state != PW_STREAM_STATE_STREAMING && self->streamed_) self->leftAfterStreaming_ = true;
    self->stateChanged_.notify_all();
  }

  static void onRemoveBuffer(void* data, pw_buffer* buffer) {
    auto* self = static_cast<TestSource*>(data);
    self->spare_.erase(std::remove(self->spare_.begin(), self->spare_.end(), buffer), self->spare_.end());
  }

  int width_, height_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  std::vector<pw_buffer*> spare_;  // dequeued, drawn into, not sent
  std::mutex stateMutex_;
  std::condition_variable stateChanged_;
  bool streamed_ = false;
  bool leftAfterStreaming_ = false;
};

// What the receiver handed over, as the test's handler saw it.
struct Seen {
  enum Kind { pixels, gone } kind = pixels;
  int width = 0, height = 0;
  std::uint8_t value = 0;      // the new pixels' first byte
  bool lastIntact = true;      // the pixels handed over before still read as they did
  std::optional<std::vector<RowSpan>> damage;
};

class Handler {
 public:
  void operator()(const ReceivedFrame& frame) {
    std::lock_guard lock(mutex_);
    if (frame.pictureGone) {
      last_ = nullptr;
      Seen s;
      s.kind = Seen::gone;
      seen_.push_back(s);
    } else if (frame.data) {
      Seen s{Seen::pixels, frame.width, frame.height, frame.data[0], true, frame.damage};
      if (last_) {
        // Every byte of the last pixels, read now: a buffer given back
        // early would have been drawn into again.
        for (std::size_t i = 0; i < lastBytes_ && s.lastIntact; ++i) s.lastIntact = last_[i] == lastValue_;
      }
      last_ = frame.data;
      lastBytes_ = frame.stride * static_cast<std::size_t>(frame.height - 1) + static_cast<std::size_t>(frame.width) * 4;
      lastValue_ = frame.data[0];
      seen_.push_back(s);
    }
    changed_.notify_all();
  }

  // Waits (within a bound) until pixels of `value` have been seen.
  bool waitForValue(std::uint8_t value) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] {
      return std::any_of(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.kind == Seen::pixels && s.value == value; });
    });
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  const std::uint8_t* last_ = nullptr;
  std::size_t lastBytes_ = 0;
  std::uint8_t lastValue_ = 0;
};

class WaylandReceiver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = testing::HeadlessMutter::missingPrograms(); !missing.empty()) GTEST_SKIP() << missing;
    session_.emplace();
    ASSERT_TRUE(session_->running()) << session_->problem();
  }
  // A receiver of `source`'s node, its frames going to `handler`; null when
  // there is none.
  static std::unique_ptr<PipeWireReceiver> receive(TestSource& source, std::shared_ptr<Handler> handler) {
    if (!source.connected()) return nullptr;
    const std::uint32_t node = source.node();
    if (node == SPA_ID_INVALID) return nullptr;
    return PipeWireReceiver::connect(
        node, [handler](const ReceivedFrame& f) { (*handler)(f); }, [](const std::string&) {});
  }

  std::optional<testing::HeadlessMutter> session_;
};

// Draws `value` until the handler has seen it (the link may still be
// coming up for the first ones).
bool drawUntilSeen(TestSource& source, Handler& handler, std::uint8_t value,
                   std::optional<RowSpan> redrawn = std::nullopt) {
  for (int i = 0; i < 50; ++i) {
    if (source.draw(value, redrawn) && handler.waitForValue(value)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(WaylandReceiver, HoldsTheLastPixelsUntilNewerOnesAndSaysWhenTheyAreGone) {
  TestSource source(64, 48);
  auto handler = std::make_shared<Handler>();
  auto receiver = receive(source, handler);
  ASSERT_TRUE(receiver);

  for (std::uint8_t value = 1; value <= 6; ++value) {
    ASSERT_TRUE(drawUntilSeen(source, *handler, value)) << "picture " << int{value};
    // Time for a buffer given back at once to come round to the source,
    // which then draws the next picture into it.
    std::this_thread::sleep_for(30ms);
  }
  source.resize(80, 40);
  for (std::uint8_t value = 7; value <= 9; ++value) {
    ASSERT_TRUE(drawUntilSeen(source, *handler, value)) << "picture " << int{value} << " at the new size";
    std::this_thread::sleep_for(30ms);
  }
  receiver.reset();

  const auto seen = handler->seen();
  bool goneBeforeNewSize = false, newSize = false;
  for (const Seen& s : seen) {
    if (s.kind == Seen::gone) {
      goneBeforeNewSize = goneBeforeNewSize || !newSize;
      continue;
    }
    EXPECT_TRUE(s.lastIntact) << "picture " << int{s.value} << ": the last pixels were drawn over";
    if (s.width == 80) {
      EXPECT_TRUE(goneBeforeNewSize) << "pixels of the new size before the old ones were said to be gone";
      EXPECT_EQ(s.height, 40);
      newSize = true;
    } else {
      EXPECT_FALSE(newSize) << "old size after the new";
      EXPECT_EQ(s.width, 64);
      EXPECT_EQ(s.height, 48);
    }
  }
  EXPECT_TRUE(newSize);
}

// A buffer whose rows are said to be shorter than the picture's width is no
// picture: it is given back unread, and the pixels held stay held (they are
// what the next buffer is compared with).
TEST_F(WaylandReceiver, ABufferWithRowsShorterThanItsWidthIsNoPicture) {
  TestSource source(64, 48);
  auto handler = std::make_shared<Handler>();
  auto receiver = receive(source, handler);
  ASSERT_TRUE(receiver);
  ASSERT_TRUE(drawUntilSeen(source, *handler, 1));
  std::this_thread::sleep_for(30ms);
  for (int i = 0; i < 5; ++i) {
    source.draw(2, std::nullopt, 4);
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_FALSE(handler->waitForValue(2)) << "a buffer with short rows was handed over";
  ASSERT_TRUE(drawUntilSeen(source, *handler, 3));
  receiver.reset();
  for (const Seen& s : handler->seen()) {
    EXPECT_TRUE(s.lastIntact) << "picture " << int{s.value} << ": the held pixels were given back early";
  }
}

// A cast that streams without a picture is connected again; when its node
// is gone by then, the new stream never streams and PipeWire says nothing:
// the receiver reports the cast lost within its bound instead of staying
// silent.
TEST_F(WaylandReceiver, ACastThatDoesNotStreamAgainAfterConnectingAgainIsLost) {
  auto source = std::make_unique<TestSource>(64, 48);
  ASSERT_TRUE(source->connected());
  const std::uint32_t node = source->node();
  ASSERT_NE(node, SPA_ID_INVALID);
  auto lost = std::make_shared<std::promise<std::string>>();
  auto once = std::make_shared<std::once_flag>();
  auto receiver = PipeWireReceiver::connect(
      node, [](const ReceivedFrame&) {},
      [lost, once](const std::string& why) { std::call_once(*once, [&] { lost->set_value(why); }); });
  ASSERT_TRUE(receiver);
  auto why = lost->get_future();
  // The source never draws: the receiver lets go of it to connect again.
  ASSERT_TRUE(source->waitUntilLeftAfterStreaming(5s));
  source.reset();
  ASSERT_EQ(why.wait_for(6s), std::future_status::ready) << "the receiver stayed silent";
  EXPECT_FALSE(why.get().empty());
}

// A stream that is not streaming stays paused, and PipeWire says nothing
// more: whether its link went away under it (the session manager that made
// it ended) or was never made, the receiver reports the cast lost within its
// bound instead of staying silent.
TEST_F(WaylandReceiver, AStreamLeftWithoutItsLinkIsLost) {
  for (const bool streamedFirst : {true, false}) {
    SCOPED_TRACE(streamedFirst ? "the link went away" : "no link was made");
    if (!streamedFirst) {
      session_.reset();
      session_.emplace();
      ASSERT_TRUE(session_->running()) << session_->problem();
    }
    TestSource source(64, 48);
    ASSERT_TRUE(source.connected());
    const std::uint32_t node = source.node();
    ASSERT_NE(node, SPA_ID_INVALID);
    if (!streamedFirst) session_->stopChild("wireplumber");
    auto handler = std::make_shared<Handler>();
    auto lost = std::make_shared<std::promise<std::string>>();
    auto once = std::make_shared<std::once_flag>();
    auto receiver = PipeWireReceiver::connect(
        node, [handler](const ReceivedFrame& f) { (*handler)(f); },
        [lost, once](const std::string& why) { std::call_once(*once, [&] { lost->set_value(why); }); });
    ASSERT_TRUE(receiver);
    auto why = lost->get_future();
    if (streamedFirst) {
      ASSERT_TRUE(drawUntilSeen(source, *handler, 1));
      session_->stopChild("wireplumber");
    }
    ASSERT_EQ(why.wait_for(6s), std::future_status::ready) << "the receiver stayed silent";
    EXPECT_FALSE(why.get().empty());
  }
}

// A source that says which rows it redrew: the pixels come with those rows;
// one that leaves its damage empty says nothing.
TEST_F(WaylandReceiver, TheRowsTheSourceSaysItRedrewComeWithThePixels) {
  TestSource source(64, 48);
  auto handler = std::make_shared<Handler>();
  auto receiver = receive(source, handler);
  ASSERT_TRUE(receiver);
  ASSERT_TRUE(drawUntilSeen(source, *handler, 1));
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(drawUntilSeen(source, *handler, 2, RowSpan{10, 20}));
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(drawUntilSeen(source, *handler, 3, RowSpan{40, 90}));
  receiver.reset();
  std::map<int, std::optional<std::vector<RowSpan>>> damage;
  for (const Seen& s : handler->seen()) {
    if (s.kind == Seen::pixels) damage[s.value] = s.damage;
  }
  EXPECT_EQ(damage[1], std::nullopt) << "an empty list says nothing";
  EXPECT_EQ(damage[2], (std::vector<RowSpan>{{10, 20}}));
  EXPECT_EQ(damage[3], (std::vector<RowSpan>{{40, 48}})) << "clipped to the picture";
}

}  // namespace
}  // namespace corvane::platform
