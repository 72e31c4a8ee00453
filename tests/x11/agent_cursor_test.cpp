// The reports after each frame on a real X server: the pointer on the
// streamed monitor and the visible part of the focused window.

#include "tests/x11/agent_session.hpp"
#include "tests/x11/test_window.hpp"
#include "tests/x11/xvfb.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class AgentReportsOnX11 : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(xvfb_.running()); }

  // Streams the 1920x1080 monitor and returns the reports that follow the
  // next frame after `change` ran.
  std::pair<std::optional<json>, std::optional<json>> reportsAfter(const std::function<void()>& change) {
    agent_.send({{"type", "start"}, {"control", false}, {"audio", false}});
    auto monitors = agent_.next("monitors");
    EXPECT_TRUE(monitors);
    if (!monitors) return {};
    if ((*monitors)["monitors"][0]["width"] != 1920) agent_.send({{"type", "monitor"}, {"index", 1}});
    for (int i = 0; i < 10; ++i) {
      auto frame = agent_.next("frame");
      if (frame && testing::decodeFrame(*frame)->width == 1600) break;
    }
    change();
    auto frame = agent_.next("frame");
    EXPECT_TRUE(frame);
    auto focus = agent_.next("windowFocus", 2s);
    auto cursor = agent_.next("cursor", 2s);
    return {focus, cursor};
  }

  void warp(int x, int y) {
    xcb_warp_pointer(client_.conn().get(), XCB_NONE, client_.conn().root(), 0, 0, 0, 0, static_cast<std::int16_t>(x),
                     static_cast<std::int16_t>(y));
    client_.sync();
  }

  testing::Xvfb xvfb_{3200, 1200, testing::twoMonitors()};
  testing::TestClient client_;
  testing::AgentSession agent_;
};

TEST_F(AgentReportsOnX11, TheCursorReportIsThePointerAsAFractionOfTheMonitor) {
  auto window = client_.createWindow(100, 100, 200, 200, 0x00ff00, false);
  client_.focus(window);
  auto [focus, cursor] = reportsAfter([&] {
    warp(480, 270);
    client_.fill(window, 0xff0000);
  });
  ASSERT_TRUE(cursor);
  EXPECT_DOUBLE_EQ((*cursor)["x"].get<double>(), 0.25);
  EXPECT_DOUBLE_EQ((*cursor)["y"].get<double>(), 0.25);
}

TEST_F(AgentReportsOnX11, TheFocusReportIsTheVisiblePartOfAWindowHalfOffTheMonitor) {
  // 600x400 at x 1620: 300 points on the streamed monitor, 300 beyond it.
  auto window = client_.createWindow(1620, 100, 600, 400, 0x00ff00, false);
  client_.focus(window);
  auto [focus, cursor] = reportsAfter([&] { client_.fill(window, 0xff0000); });
  ASSERT_TRUE(focus);
  EXPECT_DOUBLE_EQ((*focus)["bounds"]["left"].get<double>(), 1620.0 / 1920);
  EXPECT_DOUBLE_EQ((*focus)["bounds"]["top"].get<double>(), 100.0 / 1080);
  EXPECT_DOUBLE_EQ((*focus)["bounds"]["width"].get<double>(), 300.0 / 1920);
  EXPECT_DOUBLE_EQ((*focus)["bounds"]["height"].get<double>(), 400.0 / 1080);
  EXPECT_DOUBLE_EQ((*focus)["x"].get<double>(), 1770.0 / 1920);
  EXPECT_DOUBLE_EQ((*focus)["y"].get<double>(), 300.0 / 1080);
}

TEST_F(AgentReportsOnX11, APointerOnTheOtherMonitorGivesNoCursorReport) {
  auto window = client_.createWindow(100, 100, 200, 200, 0x00ff00, false);
  client_.focus(window);
  auto [focus, cursor] = reportsAfter([&] {
    warp(2500, 500);
    client_.fill(window, 0xff0000);
  });
  EXPECT_TRUE(focus);
  EXPECT_FALSE(cursor);
}

}  // namespace
}  // namespace corvane
