// The capture service against a real X server: the displays it lists, the
// pictures its streams deliver, and what a lost server does to a stream.

#include "platform/screen_capture.hpp"
#include "platform/x11/stream_x11.hpp"
#include "tests/x11/stream_recorder.hpp"
#include "tests/x11/test_window.hpp"
#include "tests/x11/xvfb.hpp"

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <xcb/xtest.h>

#include <cstdlib>
#include <future>
#include <thread>

namespace corvane {
namespace {

using platform::ContentFilter;
using platform::ShareableContent;
using platform::StreamConfiguration;
using testing::StreamRecorder;

class X11Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.running());
    service_ = platform::makeSystemScreenCapture(main_);
  }

  // Every completion must come: one that does not within kAnswerWait fails
  // the test where it was awaited, instead of hanging it.
  static constexpr std::chrono::seconds kAnswerWait{15};

  ShareableContent content() {
    auto answer = std::make_shared<std::promise<ShareableContent>>();
    auto future = answer->get_future();
    service_->getShareableContent(false, true, [answer](ShareableContent c, std::optional<platform::Failure> f) {
      EXPECT_FALSE(f.has_value());
      answer->set_value(std::move(c));
    });
    if (future.wait_for(kAnswerWait) != std::future_status::ready) {
      ADD_FAILURE() << "the display list never came";
      return {};
    }
    return future.get();
  }

  std::optional<platform::Failure> call(const std::function<void(platform::Completion)>& op) {
    auto done = std::make_shared<std::promise<std::optional<platform::Failure>>>();
    auto future = done->get_future();
    op([done](std::optional<platform::Failure> f) { done->set_value(std::move(f)); });
    if (future.wait_for(kAnswerWait) != std::future_status::ready) {
      ADD_FAILURE() << "the completion never came";
      return platform::Failure{};
    }
    return future.get();
  }

  // A started stream of display `index` at `width` x `height`, 20 per second
  // unless `interval` says otherwise, into `output` (the recorder when null).
  std::shared_ptr<platform::Stream> startStream(std::size_t index, std::int64_t width, std::int64_t height,
                                                bool cursor = false, platform::FrameInterval interval = {1, 20},
                                                std::int64_t queueDepth = 3,
                                                std::shared_ptr<platform::StreamOutput> output = nullptr,
                                                std::uint32_t format = platform::kPixelFormat32BGRA) {
    auto displays = content().displays;
    StreamConfiguration config;
    config.width = width;
    config.height = height;
    config.minimumFrameInterval = interval;
    config.queueDepth = queueDepth;
    config.showsCursor = cursor;
    config.pixelFormat = format;
    auto stream = service_->createStream(ContentFilter{displays.at(index), {}}, config, recorder_);
    if (!output) output = recorder_;
    EXPECT_FALSE(stream->addStreamOutput(output, platform::OutputType::screen, asio::make_strand(queue_)));
    EXPECT_FALSE(call([&](platform::Completion c) { stream->startCapture(std::move(c)); }));
    return stream;
  }

  static platform::x11::X11Stream& x11(const std::shared_ptr<platform::Stream>& stream) {
    return dynamic_cast<platform::x11::X11Stream&>(*stream);
  }

  // Pointer motion as a mouse makes it (XTEST), not a warp.
  void movePointer(testing::TestClient& client, int x, int y) {
    xcb_test_fake_input(client.conn().get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, client.conn().root(),
                        static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
    client.sync();
  }

  testing::Xvfb xvfb_{3200, 1200, testing::twoMonitors()};
  asio::io_context main_;
  std::unique_ptr<platform::ScreenCapture> service_;
  asio::thread_pool queue_{1};
  std::shared_ptr<StreamRecorder> recorder_ = std::make_shared<StreamRecorder>();
};

TEST_F(X11Capture, ListsTheRandrMonitorsSortedByIdentifierWithTheirSizes) {
  auto displays = content().displays;
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_LT(displays[0].id, displays[1].id);
  std::vector<std::pair<std::int64_t, std::int64_t>> sizes;
  for (auto& d : displays) sizes.emplace_back(d.width, d.height);
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1280, 1024}, {1920, 1080}}));
  for (auto& d : displays) {
    auto bounds = service_->displayBounds(d.id);
    EXPECT_EQ(bounds.width, d.width);
    EXPECT_EQ(bounds.height, d.height);
    EXPECT_EQ(bounds.x, d.width == 1920 ? 0 : 1920);
  }
  EXPECT_EQ(service_->displayBounds(12345).width, 0);
}

TEST_F(X11Capture, MonitorIdentifiersStayTheSameWhileTheMonitorExists) {
  auto before = content().displays;
  xvfb_.run({"xrandr", "--setmonitor", "extra", "200/50x200/50+3000+1000", "none"});
  auto after = content().displays;
  ASSERT_EQ(after.size(), 3u);
  for (auto& d : before) {
    EXPECT_NE(std::find(after.begin(), after.end(), d), after.end());
  }
}

TEST_F(X11Capture, APictureShowsAWindowsColourAtTheScaledPlace) {
  testing::TestClient client;
  auto displays = content().displays;
  const std::size_t wide = displays[0].width == 1920 ? 0 : 1;
  // Left monitor 1920x1080 streamed at 960x540: everything halves.
  client.createWindow(400, 200, 200, 100, 0xff0000);
  auto stream = startStream(wide, 960, 540);
  auto picture = recorder_->waitForPicture(1);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 960);
  EXPECT_EQ(picture->height, 540);
  EXPECT_EQ(picture->rgbAt(250, 125), 0xff0000u);
  EXPECT_EQ(picture->rgbAt(150, 125) & 0xff0000, 0u);
  call([&](platform::Completion c) { stream->stopCapture(std::move(c)); });
}

// Colours through full-range planes come back within a few steps.
bool near(std::uint32_t rgb, std::uint32_t want, int bound = 6) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((rgb >> shift) & 0xff) - static_cast<int>((want >> shift) & 0xff)) > bound) {
      return false;
    }
  }
  return true;
}

// The planes a stream can be asked for: the same picture, scaled to an odd
// size, with the cursor drawn in wherever it is, up to the picture's edges.
TEST_F(X11Capture, PlanesShowTheScaledPictureAndTheCursorUpToTheEdges) {
  testing::TestClient client;
  auto displays = content().displays;
  const std::size_t wide = displays[0].width == 1920 ? 0 : 1;
  client.createWindow(0, 0, 1920, 1080, 0x000000);
  client.createWindow(400, 200, 200, 100, 0xff0000);
  auto lit = [](const testing::Picture& p, int x0, int y0, int x1, int y1) {
    int count = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) count += (p.rgbAt(x, y) & 0xe0e0e0) != 0;
    return count;
  };
  struct Case {
    std::int16_t x, y;
    // Where the cursor lands in the 1365x767 picture.
    int x0, y0, x1, y1;
  } cases[] = {{0, 0, 0, 0, 12, 12}, {1919, 1079, 1352, 755, 1365, 767}, {1919, 500, 1352, 350, 1365, 370}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    xcb_warp_pointer(client.conn().get(), XCB_NONE, client.conn().root(), 0, 0, 0, 0, c.x, c.y);
    client.sync();
    recorder_ = std::make_shared<StreamRecorder>();
    auto stream = startStream(wide, 1365, 767, true, {1, 20}, 3, nullptr, platform::kPixelFormat420PlanarFullRange);
    auto picture = recorder_->waitForPicture(1);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->pixelFormat, platform::kPixelFormat420PlanarFullRange);
    EXPECT_EQ(picture->width, 1365);
    EXPECT_EQ(picture->height, 767);
    EXPECT_TRUE(near(picture->rgbAt(355, 178), 0xff0000)) << std::hex << picture->rgbAt(355, 178);
    EXPECT_TRUE(near(picture->rgbAt(200, 300), 0x000000)) << std::hex << picture->rgbAt(200, 300);
    EXPECT_GT(lit(*picture, c.x0, c.y0, c.x1, c.y1), 3);
    call([&](platform::Completion done) { stream->stopCapture(std::move(done)); });
  }
}

// Only the damaged rows are read again and re-made, and the picture is the
// one a whole read of the same screen gives.
TEST_F(X11Capture, AChangeIsReadAsItsRowsAndGivesThePictureOfAWholeRead) {
  testing::TestClient client;
  auto displays = content().displays;
  const std::size_t wide = displays[0].width == 1920 ? 0 : 1;
  const auto background = client.createWindow(0, 0, 1920, 1080, 0x204060);
  client.createWindow(400, 200, 200, 100, 0xff0000);
  const auto caret = client.createWindow(900, 540, 300, 60, 0x00ff00);
  client.sync();
  struct Case {
    const char* what;
    std::uint32_t window, rgb;
    // The output rows that must be listed (1600x900 from 1080 rows); none
    // when all are.
    std::optional<platform::RowSpan> within;
  } cases[] = {{"a 300x60 area", caret, 0x0000ff, platform::RowSpan{450, 500}},
               {"the whole screen", background, 0xc0c0c0, std::nullopt}};
  auto stream = startStream(wide, 1600, 900, false, {1, 20}, 3, nullptr, platform::kPixelFormat420PlanarFullRange);
  ASSERT_TRUE(recorder_->waitForPicture(1));
  std::size_t seen = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The screen settles first: no new picture for a few intervals.
    do {
      seen = recorder_->pictureCount();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (recorder_->pictureCount() != seen);
    client.fill(c.window, c.rgb);
    client.sync();
    auto picture = recorder_->waitForPicture(seen + 1);
    ASSERT_TRUE(picture);
    ASSERT_TRUE(picture->changedRows);
    ASSERT_FALSE(picture->changedRows->empty());
    if (c.within) {
      EXPECT_GE(picture->changedRows->front().begin, c.within->begin - 8);
      EXPECT_LE(picture->changedRows->back().end, c.within->end + 8);
    } else {
      EXPECT_EQ(*picture->changedRows, (std::vector<platform::RowSpan>{{0, 900}}));
    }
    // A stream of its own reads the screen whole.
    auto whole = std::make_shared<StreamRecorder>();
    std::swap(recorder_, whole);
    auto fresh = startStream(wide, 1600, 900, false, {1, 20}, 3, nullptr, platform::kPixelFormat420PlanarFullRange);
    auto reference = recorder_->waitForPicture(1);
    call([&](platform::Completion done) { fresh->stopCapture(std::move(done)); });
    std::swap(recorder_, whole);
    ASSERT_TRUE(reference);
    EXPECT_FALSE(reference->changedRows);
    auto last = recorder_->waitForPicture(recorder_->pictureCount());
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->bgra == reference->bgra);
  }
  call([&](platform::Completion done) { stream->stopCapture(std::move(done)); });
}

TEST_F(X11Capture, AStreamOfTheOtherMonitorShowsThatMonitor) {
  testing::TestClient client;
  auto displays = content().displays;
  const std::size_t narrow = displays[0].width == 1280 ? 0 : 1;
  client.createWindow(1920 + 100, 100, 300, 300, 0x00ff00);
  auto stream = startStream(narrow, 1280, 1024);
  auto picture = recorder_->waitForPicture(1);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 1280);
  EXPECT_EQ(picture->rgbAt(200, 200), 0x00ff00u);
  EXPECT_NE(picture->rgbAt(50, 50), 0x00ff00u);
}

TEST_F(X11Capture, AnUnchangedScreenGivesNoSamplesAndNoLooksAndAChangeAPictureAgain) {
  testing::TestClient client;
  auto window = client.createWindow(10, 10, 100, 100, 0x0000ff);
  auto stream = startStream(0, 960, 540);
  ASSERT_TRUE(recorder_->waitForPicture(1));
  const auto looks = x11(stream).looks();
  const auto wakeups = x11(stream).wakeups();
  // Twelve intervals of a still screen: a sampler on a clock would have
  // looked twelve times.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(recorder_->pictureCount(), 1u);
  EXPECT_EQ(recorder_->idleCount(), 0u);
  EXPECT_EQ(x11(stream).looks(), looks);
  // At most the question that tells a stopped server from a quiet one.
  EXPECT_LE(x11(stream).wakeups() - wakeups, 1u);
  client.fill(window, 0xffff00);
  auto second = recorder_->waitForPicture(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rgbAt(30, 30), 0xffff00u);
  EXPECT_EQ(x11(stream).looks(), looks + 1);  // the change, and only it, was looked at
}

TEST_F(X11Capture, AChangeAfterAQuietSpellIsCapturedAtOnceNotAtTheNextTick) {
  testing::TestClient client;
  auto window = client.createWindow(10, 10, 100, 100, 0x0000ff);
  // One frame per two seconds: a sampler on that clock would make a change
  // 2.2 s after the first frame wait until 4 s.
  auto stream = startStream(0, 960, 540, false, {2, 1});
  ASSERT_TRUE(recorder_->waitForPicture(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  client.fill(window, 0x00ffff);
  auto second = recorder_->waitForPicture(2, std::chrono::milliseconds(1500));
  ASSERT_TRUE(second) << "the change waited for a tick";
  EXPECT_EQ(second->rgbAt(30, 30), 0x00ffffu);
}

TEST_F(X11Capture, ChangesWithinTheIntervalComeTogetherInOneFrameWhenItEnds) {
  testing::TestClient client;
  auto window = client.createWindow(10, 10, 100, 100, 0x0000ff);
  auto stream = startStream(0, 960, 540, false, {1, 1});
  ASSERT_TRUE(recorder_->waitForPicture(1));
  client.fill(window, 0xff0000);
  client.fill(window, 0x00ff00);
  auto second = recorder_->waitForPicture(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rgbAt(30, 30), 0x00ff00u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(recorder_->pictureCount(), 2u);
}

TEST_F(X11Capture, PointerMotionOverAStillScreenGivesAFrameOnlyWhenTheCursorIsDrawn) {
  testing::TestClient client;
  client.createWindow(0, 0, 1920, 1080, 0x000000);
  movePointer(client, 100, 100);
  auto litNear = [](const testing::Picture& p, int cx, int cy) {
    int lit = 0;
    for (int y = cy - 10; y < cy + 30; ++y)
      for (int x = cx - 10; x < cx + 30; ++x) lit += p.rgbAt(x, y) != 0;
    return lit;
  };
  struct Case {
    bool cursor;
    std::size_t pictures;  // after the motion
  };
  for (const Case& c : {Case{true, 2}, Case{false, 1}}) {
    SCOPED_TRACE(c.cursor ? "cursor drawn" : "cursor not drawn");
    recorder_ = std::make_shared<StreamRecorder>();
    auto stream = startStream(0, 1920, 1080, c.cursor);
    ASSERT_TRUE(recorder_->waitForPicture(1));
    const auto looks = x11(stream).looks();
    movePointer(client, 600, 400);
    if (c.cursor) {
      auto moved = recorder_->waitForPicture(2);
      ASSERT_TRUE(moved);
      EXPECT_GT(litNear(*moved, 600, 400), 10);
      EXPECT_EQ(litNear(*moved, 100, 100), 0);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      EXPECT_EQ(x11(stream).looks(), looks);  // motion does not even wake it
    }
    EXPECT_EQ(recorder_->pictureCount(), c.pictures);
    call([&](platform::Completion done) { stream->stopCapture(std::move(done)); });
  }
}

TEST_F(X11Capture, ASampleCarriesWhereThePointerWasWhenItsPictureWasRead) {
  testing::TestClient client;
  struct Case {
    const char* name;
    int x, y;
    bool cursor;
  };
  for (const Case& c : {Case{"over the streamed monitor, cursor drawn", 300, 200, true},
                        Case{"over the streamed monitor, cursor not drawn", 700, 500, false},
                        Case{"over the other monitor", 2500, 300, false}}) {
    SCOPED_TRACE(c.name);
    recorder_ = std::make_shared<StreamRecorder>();
    movePointer(client, c.x, c.y);
    auto stream = startStream(0, 960, 540, c.cursor);
    auto first = recorder_->waitForPicture(1);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->pointer);
    EXPECT_EQ(first->pointer->x, c.x);
    EXPECT_EQ(first->pointer->y, c.y);

    // The next picture, made for a drawing, has the place of its own look.
    movePointer(client, c.x + 40, c.y + 30);
    client.createWindow(0, 0, 200, 200, 0x336699);
    auto next = recorder_->waitForPicture(2);
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->pointer);
    EXPECT_EQ(next->pointer->x, c.x + 40);
    EXPECT_EQ(next->pointer->y, c.y + 30);
    call([&](platform::Completion done) { stream->stopCapture(std::move(done)); });
  }
}

TEST_F(X11Capture, ANewSettingOnAStillScreenWakesTheStreamAndTakesEffectAtOnce) {
  testing::TestClient client;
  client.createWindow(0, 0, 1920, 1080, 0x000000);
  movePointer(client, 200, 200);
  auto stream = startStream(0, 1920, 1080, true);
  auto shown = recorder_->waitForPicture(1);
  ASSERT_TRUE(shown);
  int lit = 0;
  for (int y = 190; y < 230; ++y)
    for (int x = 190; x < 230; ++x) lit += shown->rgbAt(x, y) != 0;
  EXPECT_GT(lit, 10);
  StreamConfiguration config;
  config.width = 960;
  config.height = 540;
  config.minimumFrameInterval = {1, 20};
  config.queueDepth = 3;
  config.showsCursor = false;
  EXPECT_FALSE(call([&](platform::Completion c) { stream->updateConfiguration(config, std::move(c)); }));
  auto hidden = recorder_->waitForPicture(2);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->width, 960);
  for (int y = 95; y < 115; ++y)
    for (int x = 95; x < 115; ++x) ASSERT_EQ(hidden->rgbAt(x, y), 0u) << x << "," << y;
  call([&](platform::Completion c) { stream->stopCapture(std::move(c)); });
}

// The cursor's picture is read again only when the server says it changed:
// a new one on a still screen makes the next frame, and it follows the
// pointer from then on.
TEST_F(X11Capture, ANewCursorPictureShowsInTheNextFrameAndMovesWithThePointer) {
  testing::TestClient client;
  const auto window = client.createWindow(0, 0, 1920, 1080, 0x000000);
  movePointer(client, 100, 100);
  auto litNear = [](const testing::Picture& p, int cx, int cy) {
    int lit = 0;
    for (int y = cy - 4; y < cy + 36; ++y)
      for (int x = cx - 4; x < cx + 36; ++x) lit += p.rgbAt(x, y) != 0;
    return lit;
  };
  auto stream = startStream(0, 1920, 1080, true);
  auto first = recorder_->waitForPicture(1);
  ASSERT_TRUE(first);
  const int arrow = litNear(*first, 100, 100);
  EXPECT_GT(arrow, 10);
  ASSERT_LT(arrow, 700);

  // A solid white 32x32 square, its hot spot at the top left.
  xcb_connection_t* c = client.conn().get();
  const xcb_pixmap_t shape = xcb_generate_id(c);
  xcb_create_pixmap(c, 1, shape, window, 32, 32);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  const std::uint32_t one = 1;
  xcb_create_gc(c, gc, shape, XCB_GC_FOREGROUND, &one);
  const xcb_rectangle_t all{0, 0, 32, 32};
  xcb_poly_fill_rectangle(c, shape, gc, 1, &all);
  const xcb_cursor_t square = xcb_generate_id(c);
  xcb_create_cursor(c, square, shape, shape, 0xffff, 0xffff, 0xffff, 0, 0, 0, 0, 0);
  xcb_change_window_attributes(c, window, XCB_CW_CURSOR, &square);
  client.sync();
  auto changed = recorder_->waitForPicture(2);
  ASSERT_TRUE(changed);
  EXPECT_GT(litNear(*changed, 100, 100), 1000);

  movePointer(client, 600, 400);
  auto moved = recorder_->waitForPicture(3);
  ASSERT_TRUE(moved);
  EXPECT_GT(litNear(*moved, 600, 400), 1000);
  EXPECT_EQ(litNear(*moved, 100, 100), 0);

  // Back to the inherited picture.
  const std::uint32_t none = XCB_NONE;
  xcb_change_window_attributes(c, window, XCB_CW_CURSOR, &none);
  client.sync();
  auto back = recorder_->waitForPicture(4);
  ASSERT_TRUE(back);
  EXPECT_EQ(litNear(*back, 600, 400), arrow);
  call([&](platform::Completion done) { stream->stopCapture(std::move(done)); });
}

TEST_F(X11Capture, DrawsTheCursorOnlyWhenAsked) {
  testing::TestClient client;
  client.createWindow(0, 0, 1920, 1080, 0x000000);
  xcb_warp_pointer(client.conn().get(), XCB_NONE, client.conn().root(), 0, 0, 0, 0, 100, 100);
  client.sync();
  auto count = [](const testing::Picture& p) {
    int lit = 0;
    for (int y = 90; y < 130; ++y)
      for (int x = 90; x < 130; ++x) lit += p.rgbAt(x, y) != 0;
    return lit;
  };
  {
    auto stream = startStream(0, 1920, 1080, true);
    auto picture = recorder_->waitForPicture(1);
    ASSERT_TRUE(picture);
    EXPECT_GT(count(*picture), 10);
    call([&](platform::Completion c) { stream->stopCapture(std::move(c)); });
  }
  recorder_ = std::make_shared<StreamRecorder>();
  auto stream = startStream(0, 1920, 1080, false);
  auto picture = recorder_->waitForPicture(1);
  ASSERT_TRUE(picture);
  EXPECT_EQ(count(*picture), 0);
}

TEST_F(X11Capture, AMonitorRemovedUnderItsStreamStopsTheStream) {
  auto displays = content().displays;
  const std::size_t narrow = displays[0].width == 1280 ? 0 : 1;
  auto stream = startStream(narrow, 1280, 1024);
  ASSERT_TRUE(recorder_->waitForPicture(1));
  // Noticed through RandR's notification, not a look per interval.
  const auto looks = x11(stream).looks();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(x11(stream).looks(), looks);
  xvfb_.run({"xrandr", "--delmonitor", "right"});
  auto failure = recorder_->waitForFailure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->domain, platform::kStreamErrorDomain);
  EXPECT_NE(failure->code, platform::kStreamErrorConnectionInterrupted);  // nothing to reconnect to
  EXPECT_EQ(content().displays.size(), 1u);
}

// Takes each frame and keeps it until told to let it go, like a consumer
// that fell behind.
class HoldingOutput final : public platform::StreamOutput {
 public:
  void streamDidOutputSample(platform::Stream&, const platform::SampleBuffer& sample,
                             platform::OutputType type) override {
    if (type != platform::OutputType::screen || sample.frameStatus != 0 || !sample.pixels) return;
    std::unique_lock lock(mutex_);
    ++taken_;
    const std::uint8_t* p = sample.pixels->data + 30 * sample.pixels->bytesPerRow + 30 * 4;
    lastRgb_ = (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  bool waitTaken(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return taken_ >= n; });
  }
  std::size_t taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  std::uint32_t lastRgb() {
    std::lock_guard lock(mutex_);
    return lastRgb_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t taken_ = 0;
  std::uint32_t lastRgb_ = 0;
  bool released_ = false;
};

TEST_F(X11Capture, AConsumerHoldingTheQueueHoldsFramesBackWithoutSpinningAndGetsTheLatestPictureAfter) {
  testing::TestClient client;
  auto window = client.createWindow(10, 10, 100, 100, 0x0000ff);
  auto holder = std::make_shared<HoldingOutput>();
  // Let go on every way out, or the frames queue would never end.
  std::unique_ptr<HoldingOutput, void (*)(HoldingOutput*)> letGo(holder.get(), [](HoldingOutput* h) { h->release(); });
  auto stream = startStream(0, 960, 540, false, {1, 60}, 1, holder);
  ASSERT_TRUE(holder->waitTaken(1));
  const auto wakeups = x11(stream).wakeups();
  const auto looks = x11(stream).looks();
  for (std::uint32_t colour : {0xff0000u, 0x00ff00u, 0xffffffu}) {
    client.fill(window, colour);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(holder->taken(), 1u);
  EXPECT_EQ(x11(stream).looks(), looks);
  // The damage stays with the server while held: no more notifications, so
  // the thread sleeps rather than asking again and again.
  EXPECT_LE(x11(stream).wakeups() - wakeups, 3u);
  holder->release();
  ASSERT_TRUE(holder->waitTaken(2));
  // The second frame may still be on its way to the colours' end.
  for (std::size_t n = 3; holder->lastRgb() != 0xffffffu && holder->waitTaken(n); ++n) {
  }
  EXPECT_EQ(holder->lastRgb(), 0xffffffu);
  call([&](platform::Completion done) { stream->stopCapture(std::move(done)); });
}

TEST_F(X11Capture, ALostServerStopsTheStreamWithAnInterruptedConnection) {
  auto stream = startStream(0, 960, 540);
  ASSERT_TRUE(recorder_->waitForPicture(1));
  xvfb_.kill();
  auto failure = recorder_->waitForFailure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->domain, platform::kStreamErrorDomain);
  EXPECT_EQ(failure->code, platform::kStreamErrorConnectionInterrupted);
  std::promise<std::optional<platform::Failure>> listed;
  service_->getShareableContent(false, true, [&](ShareableContent, std::optional<platform::Failure> f) {
    listed.set_value(f);
  });
  auto f = listed.get_future().get();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->code, platform::kStreamErrorConnectionInterrupted);
}

}  // namespace
}  // namespace corvane
