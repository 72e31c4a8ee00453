// Streams whose filter leaves windows out, against a real X server: the
// picture shows the desktop beneath the left-out windows (our overlays),
// follows changes made under them, and stays quiet while nothing changes.

#include "agent/safety/overlay.hpp"
#include "platform/desktop.hpp"
#include "platform/screen_capture.hpp"
#include "platform/x11/stream_x11.hpp"
#include "tests/x11/stream_recorder.hpp"
#include "tests/x11/test_window.hpp"
#include "tests/x11/xvfb.hpp"

#include <xcb/res.h>
#include <xcb/shape.h>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using platform::ContentFilter;

// How many resources of `type` (as the server names the kind) all clients
// hold together, through the X resource extension.
int serverResources(platform::x11::Connection& conn, const char* type) {
  const xcb_atom_t wanted = conn.atom(type);
  auto clients = conn.reply<xcb_res_query_clients_reply_t>(xcb_res_query_clients(conn.get()));
  if (!clients) return -1;
  int total = 0;
  for (auto it = xcb_res_query_clients_clients_iterator(clients.get()); it.rem > 0; xcb_res_client_next(&it)) {
    auto resources = conn.reply<xcb_res_query_client_resources_reply_t>(
        xcb_res_query_client_resources(conn.get(), it.data->resource_base));
    if (!resources) continue;
    for (auto r = xcb_res_query_client_resources_types_iterator(resources.get()); r.rem > 0; xcb_res_type_next(&r)) {
      if (r.data->resource_type == wanted) total += static_cast<int>(r.data->count);
    }
  }
  return total;
}

class X11ComposedCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.running());
    below_ = client_.createWindow(400, 200, 200, 100, 0xff0000);
    for (const platform::Screen& screen : desktop_->screens().value_or(std::vector<platform::Screen>{})) {
      auto window = desktop_->createOverlayWindow(overlayWindowFor(screen));
      ASSERT_TRUE(window);
      window->orderFrontRegardless();
      overlays_.push_back(std::move(window));
    }
    client_.sync();
    auto content = shareable();
    for (const platform::Display& d : content.displays) {
      if (d.width == 1920) display_ = d;
    }
    for (const platform::Window& w : content.windows) {
      for (const auto& overlay : overlays_) {
        if (overlay->windowNumber() == w.id) excluded_.push_back(w);
      }
    }
    ASSERT_EQ(excluded_.size(), overlays_.size());
  }

  platform::ShareableContent shareable() {
    std::promise<platform::ShareableContent> answer;
    capture_->getShareableContent(false, false, [&](platform::ShareableContent c, std::optional<platform::Failure>) {
      answer.set_value(std::move(c));
    });
    return answer.get_future().get();
  }

  std::optional<platform::Failure> call(const std::function<void(platform::Completion)>& op) {
    std::promise<std::optional<platform::Failure>> done;
    op([&](std::optional<platform::Failure> f) { done.set_value(std::move(f)); });
    return done.get_future().get();
  }

  std::shared_ptr<platform::Stream> startStream(std::vector<platform::Window> excluded) {
    platform::StreamConfiguration config;
    config.width = 1920;
    config.height = 1080;
    config.minimumFrameInterval = {1, 20};
    config.queueDepth = 3;
    config.showsCursor = false;
    auto stream = capture_->createStream(ContentFilter{display_, std::move(excluded)}, config, recorder_);
    EXPECT_FALSE(stream->addStreamOutput(recorder_, platform::OutputType::screen, asio::make_strand(queue_)));
    EXPECT_FALSE(call([&](platform::Completion c) { stream->startCapture(std::move(c)); }));
    return stream;
  }

  // The first picture after `count` in which `pixel` is `rgb`.
  std::optional<testing::Picture> pictureWith(std::size_t after, int x, int y, std::uint32_t rgb) {
    for (std::size_t n = after + 1; n < after + 20; ++n) {
      auto picture = recorder_->waitForPicture(n);
      if (!picture) return std::nullopt;
      if (picture->rgbAt(x, y) == rgb) return picture;
    }
    return std::nullopt;
  }

  testing::Xvfb xvfb_{3200, 1200, testing::twoMonitors()};
  testing::TestClient client_;
  asio::io_context main_;
  std::unique_ptr<platform::Desktop> desktop_ = platform::makeSystemDesktop(main_);
  std::unique_ptr<platform::ScreenCapture> capture_ = platform::makeSystemScreenCapture(main_);
  std::vector<std::unique_ptr<platform::OverlayWindow>> overlays_;
  std::uint32_t below_ = 0;
  platform::Display display_;
  std::vector<platform::Window> excluded_;
  asio::thread_pool queue_{1};
  std::shared_ptr<testing::StreamRecorder> recorder_ = std::make_shared<testing::StreamRecorder>();
};

TEST_F(X11ComposedCapture, FramesShowTheDesktopBeneathTheOverlaysAndNoLabel) {
  ASSERT_EQ(client_.screenPixels(500, 250, 1, 1), std::vector<std::uint32_t>{0});  // covered on screen
  auto stream = startStream(excluded_);
  auto picture = recorder_->waitForPicture(1);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->rgbAt(500, 250), 0xff0000u);
  EXPECT_EQ(picture->rgbAt(100, 100), 0u);
  // Nothing of the label's band.
  for (int y = 540 - 50; y < 540; ++y) {
    for (int x = 0; x < 1920; x += 3) ASSERT_EQ(picture->rgbAt(x, y), 0u) << x << "," << y;
  }
  call([&](platform::Completion c) { stream->stopCapture(std::move(c)); });
}

TEST_F(X11ComposedCapture, DrawingMovingAndMappingUnderTheOverlayEachGiveAFrameAndQuietGivesNone) {
  auto stream = startStream(excluded_);
  ASSERT_TRUE(pictureWith(0, 500, 250, 0xff0000));

  // Nothing changes: no samples, and the thread does not even look. The
  // windows' first redirection into pixmaps draws them once more, which
  // may cost one look that finds nothing; it is let settle first.
  auto& x11 = dynamic_cast<platform::x11::X11Stream&>(*stream);
  auto quiet = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t pictures = recorder_->pictureCount();
    const auto looks = x11.looks();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(recorder_->pictureCount(), pictures);
    EXPECT_EQ(x11.looks(), looks);
    EXPECT_EQ(recorder_->idleCount(), 0u);
  };
  quiet();
  std::size_t count = recorder_->pictureCount();

  client_.fill(below_, 0x00ff00);
  EXPECT_TRUE(pictureWith(count, 500, 250, 0x00ff00));

  count = recorder_->pictureCount();
  client_.moveWindow(below_, 1000, 600);
  EXPECT_TRUE(pictureWith(count, 1100, 650, 0x00ff00));

  count = recorder_->pictureCount();
  client_.createWindow(100, 800, 100, 100, 0x0000ff);
  EXPECT_TRUE(pictureWith(count, 150, 850, 0x0000ff));

  quiet();
  call([&](platform::Completion c) { stream->stopCapture(std::move(c)); });
}

TEST_F(X11ComposedCapture, TheFilterCanBeChangedOnARunningStreamBothWays) {
  auto stream = startStream({});
  // The real screen: the overlay shows.
  ASSERT_TRUE(pictureWith(0, 500, 250, 0));

  std::size_t count = recorder_->pictureCount();
  EXPECT_FALSE(call([&](platform::Completion c) {
    stream->updateContentFilter(ContentFilter{display_, excluded_}, std::move(c));
  }));
  EXPECT_TRUE(pictureWith(count, 500, 250, 0xff0000));

  count = recorder_->pictureCount();
  EXPECT_FALSE(call([&](platform::Completion c) {
    stream->updateContentFilter(ContentFilter{display_, {}}, std::move(c));
  }));
  EXPECT_TRUE(pictureWith(count, 500, 250, 0));
  call([&](platform::Completion c) { stream->stopCapture(std::move(c)); });
}

TEST_F(X11ComposedCapture, UnderAllWindowsLiesTheDesktopsBackgroundPixmap) {
  // A desktop that sets a background names its pixmap on the root; the
  // screen itself stays black here, the pixmap is only named.
  platform::x11::Connection& conn = client_.conn();
  xcb_connection_t* c = conn.get();
  const xcb_pixmap_t tile = xcb_generate_id(c);
  xcb_create_pixmap(c, 24, tile, conn.root(), 16, 16);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  const std::uint32_t blue[] = {0x0000ff};
  xcb_create_gc(c, gc, tile, XCB_GC_FOREGROUND, blue);
  const xcb_rectangle_t all{0, 0, 16, 16};
  xcb_poly_fill_rectangle(c, tile, gc, 1, &all);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, conn.root(), conn.atom("_XROOTPMAP_ID"), XCB_ATOM_PIXMAP, 32, 1,
                      &tile);
  client_.sync();

  auto stream = startStream(excluded_);
  auto picture = pictureWith(0, 100, 100, 0x0000ff);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->rgbAt(500, 250), 0xff0000u);
  call([&](platform::Completion c2) { stream->stopCapture(std::move(c2)); });
  xcb_free_gc(c, gc);
}

TEST_F(X11ComposedCapture, AShapedWindowShowsOnlyWithinItsShapeAndAFullScreenOneHidesAllBelow) {
  const std::uint32_t under = client_.createWindow(1000, 500, 300, 300, 0x00ff00);
  const std::uint32_t shaped = client_.createWindow(1000, 500, 200, 200, 0xff00ff);
  // Only its top left quarter is left of the shaped window.
  const xcb_rectangle_t kept{0, 0, 100, 100};
  xcb_shape_rectangles(client_.conn().get(), XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED,
                       shaped, 0, 0, 1, &kept);
  client_.sync();
  auto stream = startStream(excluded_);
  auto picture = pictureWith(0, 1050, 550, 0xff00ff);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->rgbAt(1150, 650), 0x00ff00u);
  EXPECT_EQ(picture->rgbAt(500, 250), 0xff0000u);
  // What is drawn beneath shows through where the shape has no window.
  std::size_t count = recorder_->pictureCount();
  client_.fill(under, 0x0000ff);
  picture = pictureWith(count, 1150, 650, 0x0000ff);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->rgbAt(1050, 550), 0xff00ffu);

  count = recorder_->pictureCount();
  client_.createWindow(0, 0, 1920, 1080, 0x808080);
  picture = pictureWith(count, 500, 250, 0x808080);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->rgbAt(1050, 550), 0x808080u);
  call([&](platform::Completion c) { stream->stopCapture(std::move(c)); });
}

TEST_F(X11ComposedCapture, OnceTheLeftOutWindowsAreGoneTheScreenIsReadAsItIsAgain) {
  // A redirection of the root's children is a resource of its client.
  auto redirections = [&] { return serverResources(client_.conn(), "CompositeClientSubwindows"); };
  ASSERT_EQ(redirections(), 0);
  auto stream = startStream(excluded_);
  ASSERT_TRUE(pictureWith(0, 500, 250, 0xff0000));
  EXPECT_EQ(redirections(), 1);

  // The overlays close and the filter stays as it was, as when privacy is
  // switched off: the stream goes back to the plain screen, and what it
  // shows still follows the screen.
  for (auto& overlay : overlays_) overlay->close();
  bool plain = false;
  for (int i = 0; i < 100 && !plain; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    plain = redirections() == 0;
  }
  EXPECT_TRUE(plain);
  const std::size_t count = recorder_->pictureCount();
  client_.fill(below_, 0x00ff00);
  EXPECT_TRUE(pictureWith(count, 500, 250, 0x00ff00));

  // A new filter with new overlays composes again.
  auto window = desktop_->createOverlayWindow(overlayWindowFor({{0, 0, 1920, 1080}}));
  ASSERT_TRUE(window);
  window->orderFrontRegardless();
  EXPECT_FALSE(call([&](platform::Completion c) {
    stream->updateContentFilter(ContentFilter{display_, {{window->windowNumber(), 0, true}}}, std::move(c));
  }));
  const std::size_t again = recorder_->pictureCount();
  client_.fill(below_, 0x0000ff);
  EXPECT_TRUE(pictureWith(again, 500, 250, 0x0000ff));
  EXPECT_EQ(redirections(), 1);
  call([&](platform::Completion c) { stream->stopCapture(std::move(c)); });
}

TEST_F(X11ComposedCapture, AWindowAboveTheOverlayStaysInThePicture) {
  // Another program's window made after the overlays is composed where it
  // stacks, whatever the overlays do about it on screen.
  auto stream = startStream(excluded_);
  ASSERT_TRUE(pictureWith(0, 500, 250, 0xff0000));
  const std::size_t count = recorder_->pictureCount();
  client_.createWindow(450, 220, 50, 50, 0xffff00);
  auto picture = pictureWith(count, 470, 240, 0xffff00);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->rgbAt(550, 280), 0xff0000u);
  call([&](platform::Completion c) { stream->stopCapture(std::move(c)); });
}

}  // namespace
}  // namespace corvane
