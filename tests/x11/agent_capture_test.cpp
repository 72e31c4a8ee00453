// The agent binary on a real X server: the display catalogue, frames, display
// switches, idle screens and a server that goes away, seen as the host sees
// them.

#include "tests/x11/agent_session.hpp"
#include "tests/x11/test_window.hpp"
#include "tests/x11/xvfb.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class AgentOnX11 : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(xvfb_.running()); }

  // Starts a session and returns its "monitors" packet.
  json start(json extra = json::object()) {
    json command = {{"type", "start"}, {"control", false}, {"audio", false}};
    command.update(extra);
    agent_.send(command);
    auto monitors = agent_.next("monitors");
    EXPECT_TRUE(monitors);
    return monitors.value_or(json::object());
  }

  std::optional<testing::DecodedFrame> nextFrame(std::chrono::milliseconds timeout = 5s) {
    auto packet = agent_.next("frame", timeout);
    if (!packet) return std::nullopt;
    return testing::decodeFrame(*packet);
  }

  testing::Xvfb xvfb_{3200, 1200, testing::twoMonitors()};
  testing::TestClient client_;
  testing::AgentSession agent_;
};

TEST_F(AgentOnX11, ReportsTheRandrMonitorsSortedByIdentifierWithNamesAndSizes) {
  json monitors = start()["monitors"];
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_LT(monitors[0]["id"].get<std::uint32_t>(), monitors[1]["id"].get<std::uint32_t>());
  for (const json& m : monitors) {
    const auto id = m["id"].get<std::uint32_t>();
    const int width = m["width"], height = m["height"];
    EXPECT_TRUE((width == 1920 && height == 1080) || (width == 1280 && height == 1024)) << m;
    EXPECT_EQ(m["name"], "Display " + std::to_string(id) + " \u00b7 " + std::to_string(width) + "\u00d7" +
                             std::to_string(height));
  }
}

TEST_F(AgentOnX11, FramesHaveThePresetSizeAndShowWindowsWhereTheyAre) {
  client_.createWindow(400, 200, 200, 100, 0xff0000);
  client_.createWindow(1920 + 100, 100, 300, 300, 0x00ff00);
  json monitors = start()["monitors"];
  const bool wideFirst = monitors[0]["width"] == 1920;

  auto first = nextFrame();
  ASSERT_TRUE(first);
  if (wideFirst) {
    // "balanced": 1920x1080 streams at 1600x900, a scale of 5/6.
    EXPECT_EQ(first->width, 1600);
    EXPECT_EQ(first->height, 900);
    EXPECT_TRUE(testing::near(first->rgbAt(416, 208), 0xff0000)) << std::hex << first->rgbAt(416, 208);
    EXPECT_TRUE(testing::near(first->rgbAt(250, 208), 0x000000));
  } else {
    EXPECT_EQ(first->width, 1280);
    EXPECT_TRUE(testing::near(first->rgbAt(250, 250), 0x00ff00));
  }

  // The other monitor: the picture switches with it.
  agent_.send({{"type", "monitor"}, {"index", 1}});
  std::optional<testing::DecodedFrame> switched;
  for (int i = 0; i < 10 && !(switched && switched->width != first->width); ++i) switched = nextFrame();
  ASSERT_TRUE(switched);
  if (wideFirst) {
    EXPECT_EQ(switched->width, 1280);
    EXPECT_EQ(switched->height, 1024);
    EXPECT_TRUE(testing::near(switched->rgbAt(250, 250), 0x00ff00)) << std::hex << switched->rgbAt(250, 250);
  } else {
    EXPECT_EQ(switched->width, 1600);
    EXPECT_TRUE(testing::near(switched->rgbAt(416, 208), 0xff0000));
  }
}

TEST_F(AgentOnX11, AnUnchangedScreenSendsNoFramesAfterTheFirstAndAChangeSendsOneAgain) {
  auto window = client_.createWindow(100, 100, 200, 200, 0x0000ff);
  start({{"cursorMode", "hide"}});
  ASSERT_TRUE(nextFrame());
  auto quiet = agent_.collect(1500ms);
  EXPECT_EQ(std::count_if(quiet.begin(), quiet.end(), [](const json& p) { return p["type"] == "frame"; }), 0);
  client_.fill(window, 0xffffff);
  auto changed = nextFrame();
  ASSERT_TRUE(changed);
}

TEST_F(AgentOnX11, AServerThatGoesAwayGivesAnErrorPacketAndTheAgentStillStopsCleanly) {
  start();
  ASSERT_TRUE(nextFrame());
  xvfb_.kill();
  auto error = agent_.next("error", 10s);
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["code"], -3805);
  EXPECT_EQ((*error)["message"], "Screen capture is unavailable. Check permissions and reconnect.");
  agent_.send({{"type", "stop"}});
  auto exit = agent_.process().waitForExit(10s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exitedWith(0));
}

}  // namespace
}  // namespace corvane
