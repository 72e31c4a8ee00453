// The agent binary on a headless GNOME Wayland session, as the host drives it:
// the monitors packet, frames of a test window, remote input reaching it, the
// refused advanced modes, the compositor going away and the end of input.

#include "tests/wayland/headless_mutter.hpp"
#include "tests/wayland/test_client.hpp"
#include "tests/wayland/virtual_monitor.hpp"
#include "tests/x11/agent_session.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class AgentOnWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = testing::HeadlessMutter::missingPrograms(); !missing.empty()) GTEST_SKIP() << missing;
    mutter_.emplace();
    ASSERT_TRUE(mutter_->running()) << mutter_->problem() << "\n" << mutter_->compositorLog();
    agent_.emplace();
  }

  json start(bool control) {
    agent_->send({{"type", "start"}, {"control", control}, {"audio", false}, {"quality", "performance"}});
    auto monitors = agent_->next("monitors");
    EXPECT_TRUE(monitors) << agent_->process().stderrText();
    return monitors.value_or(json::object());
  }

  std::optional<testing::HeadlessMutter> mutter_;
  std::optional<testing::AgentSession> agent_;
};

TEST_F(AgentOnWayland, ListsTheVirtualMonitorStreamsTheWindowAndEndsWithItsInput) {
  testing::WaylandTestClient client(400, 300, "ff0000");
  ASSERT_TRUE(client.next("ready"));
  json monitors = start(false)["monitors"];
  ASSERT_EQ(monitors.size(), 1u) << monitors;
  EXPECT_EQ(monitors[0]["width"], 1280);
  EXPECT_EQ(monitors[0]["height"], 720);

  bool red = false;
  for (int i = 0; i < 10 && !red; ++i) {
    auto packet = agent_->next("frame");
    ASSERT_TRUE(packet) << agent_->process().stderrText();
    auto frame = testing::decodeFrame(*packet);
    ASSERT_TRUE(frame);
    // The window sits somewhere on the monitor: some pixel of it is red.
    for (int y = 0; y < frame->height && !red; y += 8) {
      for (int x = 0; x < frame->width && !red; x += 8) red = testing::near(frame->rgbAt(x, y), 0xff0000, 64);
    }
  }
  EXPECT_TRUE(red) << "no frame shows the window";

  agent_->process().closeStdin();
  auto exit = agent_->process().waitForExit(10s);
  ASSERT_TRUE(exit) << "the agent did not end at the end of its input";
  EXPECT_TRUE(exit->exitedWith(0)) << exit->code << " " << exit->signal << "\n" << agent_->process().stderrText();
}

TEST_F(AgentOnWayland, RemoteInputReachesTheWindowAndAdvancedModesAreRefused) {
  testing::WaylandTestClient client(1280, 720, "808080");  // the whole monitor, whatever the placement
  ASSERT_TRUE(client.next("ready"));
  start(true);
  ASSERT_TRUE(agent_->next("frame"));

  agent_->send({{"type", "pointer"}, {"action", "down"}, {"x", 0.5}, {"y", 0.5}, {"button", 0}});
  agent_->send({{"type", "pointer"}, {"action", "up"}, {"x", 0.5}, {"y", 0.5}, {"button", 0}});
  agent_->send({{"type", "key"}, {"code", "KeyA"}, {"action", "down"}});
  agent_->send({{"type", "key"}, {"code", "KeyA"}, {"action", "up"}});
  for (const char* line : {"button 272 1", "button 272 0", "key 30 1", "key 30 0"}) {
    // The agent's heartbeat is kept up meanwhile by reading its packets.
    agent_->collect(50ms);
    EXPECT_TRUE(client.next(line)) << line << " not among:\n" << ::testing::PrintToString(client.lines());
  }

  for (const char* action : {"privacy", "inputBlock"}) {
    agent_->send({{"type", "advanced"}, {"id", action}, {"action", action}, {"enabled", true}});
    auto result = agent_->next("advancedResult");
    ASSERT_TRUE(result) << action;
    EXPECT_EQ((*result)["ok"], false) << action;
  }
}

TEST_F(AgentOnWayland, AMonitorAddedDuringTheSessionIsAnnounced) {
  start(false);
  ASSERT_TRUE(agent_->next("frame"));
  testing::VirtualMonitor second;
  ASSERT_EQ(second.problem(), "");
  std::optional<json> monitors;
  for (int i = 0; i < 5 && !(monitors && (*monitors)["monitors"].size() == 2); ++i) {
    monitors = agent_->next("monitors", 10s);
  }
  ASSERT_TRUE(monitors) << agent_->process().stderrText();
  EXPECT_EQ((*monitors)["monitors"].size(), 2u) << *monitors;
}

TEST_F(AgentOnWayland, TheCompositorGoingAwayEndsTheStreamWithAnInterruption) {
  start(false);
  ASSERT_TRUE(agent_->next("frame"));
  mutter_->killCompositor();
  auto error = agent_->next("error", 10s);
  ASSERT_TRUE(error) << agent_->process().stderrText();
  EXPECT_EQ((*error)["code"], -3805);
  agent_->process().closeStdin();
  auto exit = agent_->process().waitForExit(10s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exitedWith(0));
}

}  // namespace
}  // namespace corvane
