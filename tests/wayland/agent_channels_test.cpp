// The agent binary on a headless GNOME session with a channel for each of
// two casts, both with control: remote input goes through the cast that shows
// where it points.

#include "tests/wayland/headless_mutter.hpp"
#include "tests/wayland/test_client.hpp"
#include "tests/x11/agent_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Two channels, each streaming its own monitor with control: a click of
// each channel lands on the monitor that channel shows.
TEST(AgentChannelsWithControl, EachChannelsClickLandsOnItsOwnMonitor) {
  if (auto missing = testing::HeadlessMutter::missingPrograms(); !missing.empty()) GTEST_SKIP() << missing;
  testing::HeadlessMutter mutter(1280, 720, 2);
  ASSERT_TRUE(mutter.running()) << mutter.problem();
  testing::WaylandTestClient client(1280, 720, "808080");
  ASSERT_TRUE(client.next("ready"));
  testing::AgentSession agent({"--multi-capture"});
  const std::string a = "6f1c8a52-3d4e-4b7a-9c1d-2e3f4a5b6c7d", b = "0a9b8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d";
  agent.send({{"type", "start"}, {"channel", a}, {"control", true}, {"audio", false}});
  ASSERT_TRUE(agent.next("frame", 10s));
  agent.send({{"type", "start"}, {"channel", b}, {"control", true}, {"audio", false}});
  auto frameOf = [&](const std::string& channel) {
    for (int i = 0; i < 50; ++i) {
      auto frame = agent.next("frame", 10s);
      if (!frame) return false;
      if (frame->value("channel", "") == channel) return true;
    }
    return false;
  };
  ASSERT_TRUE(frameOf(b));
  agent.send({{"type", "monitor"}, {"channel", b}, {"index", 1}});
  agent.collect(3s);
  for (const std::string& channel : {a, b}) {
    agent.send({{"type", "pointer"}, {"channel", channel}, {"action", "down"}, {"x", 0.5}, {"y", 0.5}, {"button", 0}});
    agent.send({{"type", "pointer"}, {"channel", channel}, {"action", "up"}, {"x", 0.5}, {"y", 0.5}, {"button", 0}});
    agent.collect(800ms);
  }
  while (client.next("button", 500ms)) {
  }
  const auto clicks = std::count(client.lines().begin(), client.lines().end(), "button 272 1");
  EXPECT_EQ(clicks, 1) << "the window covers one monitor\n" << ::testing::PrintToString(client.lines());
}

// A button pressed through one channel's cast goes up though a newer cast
// (another channel's, of the same monitor) came meanwhile and takes the
// release: the compositor's seat holds the buttons of all our pointers.
// Remote input that is down (a button, a key) through one channel's cast goes
// up though a newer cast of the same monitor (another channel's) came
// meanwhile and takes the input after it.
class AgentChannelsReleases : public ::testing::TestWithParam<const char*> {};

TEST_P(AgentChannelsReleases, GoUpThoughANewerCastCameMeanwhile) {
  if (auto missing = testing::HeadlessMutter::missingPrograms(); !missing.empty()) GTEST_SKIP() << missing;
  testing::HeadlessMutter mutter;
  ASSERT_TRUE(mutter.running()) << mutter.problem();
  testing::WaylandTestClient client(1280, 720, "808080");
  ASSERT_TRUE(client.next("ready"));
  testing::AgentSession agent({"--multi-capture"});
  const std::string a = "6f1c8a52-3d4e-4b7a-9c1d-2e3f4a5b6c7d", b = "0a9b8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d";
  const bool button = std::string(GetParam()) == "button";
  auto input = [&](const char* action) {
    if (button) return json{{"type", "pointer"}, {"channel", a}, {"action", action}, {"x", 0.5}, {"y", 0.5}, {"button", 0}};
    return json{{"type", "key"}, {"channel", a}, {"code", "KeyA"}, {"action", action}};
  };
  const std::string pressed = button ? "button 272 1" : "key 30 1", released = button ? "button 272 0" : "key 30 0";
  agent.send({{"type", "start"}, {"channel", a}, {"control", true}, {"audio", false}});
  ASSERT_TRUE(agent.next("frame", 10s));
  agent.send(input("down"));
  agent.collect(100ms);
  ASSERT_TRUE(client.next(pressed)) << ::testing::PrintToString(client.lines());
  agent.send({{"type", "start"}, {"channel", b}, {"control", true}, {"audio", false}});
  agent.collect(2s);
  agent.send(input("up"));
  agent.collect(100ms);
  EXPECT_TRUE(client.next(released)) << "it stayed down\n" << ::testing::PrintToString(client.lines());
}

INSTANTIATE_TEST_SUITE_P(ButtonAndKey, AgentChannelsReleases, ::testing::Values("button", "key"));

}  // namespace
}  // namespace corvane
