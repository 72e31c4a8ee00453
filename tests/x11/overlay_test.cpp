// Privacy overlays on a real X server: what the screen shows, where clicks
// go, and that nothing stays above them or after them.

#include "agent/safety/overlay.hpp"
#include "platform/desktop.hpp"
#include "platform/screen_capture.hpp"
#include "tests/x11/test_window.hpp"
#include "tests/x11/xvfb.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

namespace corvane {
namespace overlay_test {
namespace {

using namespace std::chrono_literals;

bool isWhiteish(std::uint32_t rgb) { return ((rgb >> 16) & 0xff) > 200 && ((rgb >> 8) & 0xff) > 200 && (rgb & 0xff) > 200; }

class X11Overlays : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(xvfb_.running()); }

  // One overlay per screen, made and shown as the agent does.
  void coverEveryScreen() {
    for (const platform::Screen& screen : desktop_->screens().value_or(std::vector<platform::Screen>{})) {
      auto window = desktop_->createOverlayWindow(overlayWindowFor(screen));
      ASSERT_TRUE(window);
      window->orderFrontRegardless();
      overlays_.push_back(std::move(window));
    }
    // The desktop's requests travel on its own connection: wait until the
    // server has shown them.
    for (const platform::Screen& screen : desktop_->screens().value_or(std::vector<platform::Screen>{})) {
      const int x = static_cast<int>(screen.frame.x) + 1, y = static_cast<int>(screen.frame.y) + 1;
      EXPECT_TRUE(shows(x, y, 0));
    }
  }

  // Whether the pixel turns `rgb` soon.
  bool shows(int x, int y, std::uint32_t rgb) { return runUntil([&] { return pixelAt(x, y) == rgb; }); }

  // Serves the desktop's connection until `done`, at most `limit`.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      main_.restart();
      main_.run_for(20ms);
    }
    return done();
  }

  std::uint32_t pixelAt(int x, int y) {
    auto pixels = client_.screenPixels(x, y, 1, 1);
    return pixels.empty() ? 0xdeadbe : pixels.front();
  }

  testing::Xvfb xvfb_{3200, 1200, testing::twoMonitors()};
  testing::TestClient client_;
  asio::io_context main_;
  std::unique_ptr<platform::Desktop> desktop_ = platform::makeSystemDesktop(main_);
  std::vector<std::unique_ptr<platform::OverlayWindow>> overlays_;
};

TEST_F(X11Overlays, EveryMonitorIsBlackWithTheWhiteLabelCentredInTheBandAboveTheMiddle) {
  client_.createWindow(300, 700, 400, 200, 0xff0000);
  client_.createWindow(1920 + 200, 100, 300, 300, 0x00ff00);
  coverEveryScreen();
  ASSERT_EQ(overlays_.size(), 2u);

  for (const platform::Screen& screen : desktop_->screens().value_or(std::vector<platform::Screen>{})) {
    const int x0 = static_cast<int>(screen.frame.x), y0 = static_cast<int>(screen.frame.y);
    const int width = static_cast<int>(screen.frame.width), height = static_cast<int>(screen.frame.height);
    auto pixels = client_.screenPixels(x0, y0, width, height);
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>(width) * height);
    int white = 0, left = width, right = -1, other = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const std::uint32_t p = pixels[static_cast<std::size_t>(y) * width + x];
        const bool inBand = y >= height / 2 - 50 && y < height / 2;
        if (!inBand) {
          other += p != 0;
          continue;
        }
        if (isWhiteish(p)) {
          ++white;
          left = std::min(left, x);
          right = std::max(right, x);
        }
        // Anti-aliased text: greys only, never a colour.
        const std::uint32_t r = p >> 16, g = (p >> 8) & 0xff, b = p & 0xff;
        EXPECT_TRUE(r == g && g == b) << std::hex << p;
      }
    }
    EXPECT_EQ(other, 0) << "something shows outside the label's band on the monitor at " << x0;
    EXPECT_GT(white, 200) << "no label on the monitor at " << x0;
    // Centred: as much room on either side, give or take a pixel or two.
    EXPECT_NEAR(left, width - 1 - right, 3);
    EXPECT_GT(right - left, 150);  // the whole line, not a stray dot
  }
}

// Makes the server look as if an EWMH window manager ran that lists no
// window at all, as a real one leaves out override-redirect windows.
void pretendWindowManager(platform::x11::Connection& conn) {
  xcb_connection_t* c = conn.get();
  const std::uint32_t check = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, check, conn.root(), -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  const xcb_atom_t supporting = conn.atom("_NET_SUPPORTING_WM_CHECK");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, conn.root(), supporting, XCB_ATOM_WINDOW, 32, 1, &check);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, check, supporting, XCB_ATOM_WINDOW, 32, 1, &check);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, conn.root(), conn.atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW,
                      32, 0, nullptr);
  conn.reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c));
}

class X11OverlaysListed : public X11Overlays, public ::testing::WithParamInterface<bool> {};

TEST_P(X11OverlaysListed, TheShareableContentListsEachOverlayByItsWindowNumber) {
  if (GetParam()) pretendWindowManager(client_.conn());
  coverEveryScreen();
  auto capture = platform::makeSystemScreenCapture(main_);
  std::promise<platform::ShareableContent> answer;
  capture->getShareableContent(false, false, [&](platform::ShareableContent content, std::optional<platform::Failure>) {
    answer.set_value(std::move(content));
  });
  auto windows = answer.get_future().get().windows;
  for (const auto& overlay : overlays_) {
    EXPECT_TRUE(std::any_of(windows.begin(), windows.end(),
                            [&](const platform::Window& w) { return w.id == overlay->windowNumber(); }))
        << overlay->windowNumber();
  }
}

INSTANTIATE_TEST_SUITE_P(WindowManager, X11OverlaysListed, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ListingOnlyItsClients" : "None");
                         });

TEST_F(X11Overlays, AClickOnTheOverlayReachesTheWindowBelow) {
  const std::uint32_t below = client_.createWindow(400, 300, 200, 200, 0x0000ff);
  coverEveryScreen();
  ASSERT_EQ(pixelAt(500, 400), 0u);  // covered
  client_.click(500, 400);
  auto press = client_.waitFor([&](const xcb_generic_event_t& e) {
    return (e.response_type & 0x7f) == XCB_BUTTON_PRESS &&
           reinterpret_cast<const xcb_button_press_event_t&>(e).event == below;
  });
  EXPECT_TRUE(press);
}

TEST_F(X11Overlays, OrderOutHidesAndCloseRemovesTheOverlayForGood) {
  client_.createWindow(400, 300, 200, 200, 0x0000ff);
  coverEveryScreen();
  EXPECT_EQ(pixelAt(500, 400), 0u);

  overlays_[0]->orderOut();
  overlays_[1]->orderOut();
  EXPECT_TRUE(shows(500, 400, 0x0000ff));

  overlays_[0]->orderFrontRegardless();
  EXPECT_TRUE(shows(500, 400, 0));

  const std::uint32_t number = overlays_[0]->windowNumber();
  for (auto& overlay : overlays_) overlay->close();
  EXPECT_TRUE(shows(500, 400, 0x0000ff));
  auto attributes =
      client_.conn().reply<xcb_get_window_attributes_reply_t>(xcb_get_window_attributes(client_.conn().get(), number));
  EXPECT_FALSE(attributes) << "the closed overlay still exists";
  // Closed is closed: showing it again does nothing.
  overlays_[0]->orderFrontRegardless();
  EXPECT_FALSE(runUntil([&] { return pixelAt(500, 400) == 0; }, 300ms));
}

TEST_F(X11Overlays, AWindowStackedAboveGetsTheOverlaysRaisedAgain) {
  const std::uint32_t older = client_.createWindow(100, 100, 200, 200, 0xff0000);
  coverEveryScreen();
  ASSERT_EQ(pixelAt(200, 200), 0u);

  // A window made later starts at the top of the stack.
  client_.createWindow(600, 600, 200, 200, 0x00ff00);
  EXPECT_TRUE(shows(700, 700, 0)) << std::hex << pixelAt(700, 700);

  // An existing window raised above everything.
  const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
  xcb_configure_window(client_.conn().get(), older, XCB_CONFIG_WINDOW_STACK_MODE, above);
  client_.sync();
  EXPECT_TRUE(shows(200, 200, 0)) << std::hex << pixelAt(200, 200);

  // The second monitor's overlay is kept up as well.
  client_.createWindow(1920 + 100, 100, 200, 200, 0x00ff00);
  EXPECT_TRUE(shows(1920 + 200, 200, 0));
}

TEST_F(X11Overlays, ALabelFrameOutsideTheWindowLeavesItPlainBlack) {
  platform::Screen screen{{0, 0, 1920, 1080}};
  auto request = overlayWindowFor(screen);
  request.label.frame = {0, 5000, 1920, 50};
  auto window = desktop_->createOverlayWindow(request);
  ASSERT_TRUE(window);
  window->orderFrontRegardless();
  ASSERT_TRUE(shows(960, 540, 0));
  auto pixels = client_.screenPixels(0, 0, 1920, 1080);
  ASSERT_FALSE(pixels.empty());
  EXPECT_TRUE(std::all_of(pixels.begin(), pixels.end(), [](std::uint32_t p) { return p == 0; }));
}

}  // namespace
}  // namespace overlay_test
}  // namespace corvane
