#include <gtest/gtest.h>

#include "tests/support/sim_agent.hpp"

namespace corvane {
namespace {

using platform::sim::Call;
using testing::SimAgent;

class SessionStart : public ::testing::Test {
 protected:
  SimAgent agent;
};

TEST_F(SessionStart, ListsDisplaysByIdentifierAndStreamsTheSmallestFirst) {
  agent.screenCapture.setDisplays({{3, 800, 600}, {1, 1512, 982}, {2, 1920, 1080}});
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel));

  auto monitors = agent.output.packets("monitors");
  ASSERT_EQ(monitors.size(), 1u);
  const auto& list = monitors[0]["monitors"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], 1);
  EXPECT_EQ(list[1]["id"], 2);
  EXPECT_EQ(list[2]["id"], 3);
  EXPECT_EQ(channel->displayIndex, 0);
  EXPECT_EQ(agent.screenCapture.lastStream()->filter().display.id, 1u);
  // The catalogue is read with on-screen windows only; the stream's own
  // look-up lists every window.
  auto requests = agent.screenCapture.contentRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].excludeDesktopWindows);
  EXPECT_TRUE(requests[0].onScreenWindowsOnly);
  EXPECT_FALSE(requests[1].onScreenWindowsOnly);
}

TEST_F(SessionStart, NamesADisplayByIdentifierAndSize) {
  agent.screenCapture.setDisplays({{1, 1512, 982}});
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel));

  auto monitors = agent.output.packets("monitors");
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0]["monitors"][0],
            (nlohmann::json{{"id", 1}, {"name", "Display 1 \u00B7 1512\u00D7982"}, {"width", 1512}, {"height", 982}}));
}

TEST_F(SessionStart, EqualIdentifiersKeepThePlatformOrder) {
  agent.screenCapture.setDisplays({{2, 100, 100}, {1, 300, 300}, {1, 200, 200}});
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel));
  ASSERT_EQ(channel->displays.size(), 3u);
  EXPECT_EQ(channel->displays[0].width, 300);
  EXPECT_EQ(channel->displays[1].width, 200);
  EXPECT_EQ(channel->displays[2].id, 2u);
}

TEST_F(SessionStart, ControlWithoutAccessibilityFailsWithCodeTwoAndAViewOnlyStartStillWorks) {
  agent.useTwoDisplays();
  agent.permissions.accessibility = false;
  auto channel = agent.makeChannel("5F0C1C9E-7A4B-4C55-9B0A-1D2E3F405060");
  agent.spawn(channel, [](Capture& c) { return c.start(true, true); });
  ASSERT_TRUE(agent.runUntil([&] { return !agent.output.packets("error").empty(); }));
  agent.runFor(std::chrono::milliseconds(20));

  auto packets = agent.output.packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], (nlohmann::json{{"type", "error"},
                                        {"message",
                                         "Allow Accessibility for Corvane before requesting a control session. "
                                         "View-only sessions do not require it."},
                                        {"code", 2},
                                        {"channel", "5F0C1C9E-7A4B-4C55-9B0A-1D2E3F405060"}}));
  EXPECT_EQ(agent.permissions.promptedChecks, 1);
  EXPECT_FALSE(channel->controlAllowed);
  EXPECT_FALSE(channel->audioAllowed);
  EXPECT_FALSE(channel->switching);

  agent.output.clear();
  ASSERT_TRUE(agent.startSession(channel, false, true));
  EXPECT_EQ(agent.permissions.promptedChecks, 1);
  EXPECT_EQ(agent.output.packets("monitors").size(), 1u);
  EXPECT_TRUE(channel->audioAllowed);
}

TEST_F(SessionStart, NoDisplayGivesCodeThreeAndNoMonitors) {
  auto channel = agent.makeChannel();
  agent.spawn(channel, [](Capture& c) { return c.start(false, false); });
  ASSERT_TRUE(agent.runUntil([&] { return !agent.output.packets().empty(); }));
  agent.runFor(std::chrono::milliseconds(20));
  auto packets = agent.output.packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], (nlohmann::json{{"type", "error"}, {"message", "No display available"}, {"code", 3}}));
  EXPECT_TRUE(channel->displays.empty());
  EXPECT_FALSE(channel->switching);
}

TEST_F(SessionStart, RefusedContentIsReportedAndLeavesTheSessionFlagsAsAsked) {
  agent.useTwoDisplays();
  agent.screenCapture.failNext(Call::shareableContent, {platform::kStreamErrorDomain, -3801, "declined"});
  auto channel = agent.makeChannel();
  agent.spawn(channel, [](Capture& c) { return c.start(true, true); });
  ASSERT_TRUE(agent.runUntil([&] { return !agent.output.packets().empty(); }));
  auto packets = agent.output.packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0]["message"], "Allow Corvane screen recording in System Settings, then restart Corvane.");
  EXPECT_EQ(packets[0]["code"], -3801);
  EXPECT_TRUE(channel->controlAllowed);
  EXPECT_TRUE(channel->audioAllowed);
  EXPECT_FALSE(channel->switching);
  EXPECT_EQ(channel->capture, nullptr);
}

TEST_F(SessionStart, ASecondStartWhileTheFirstWaitsOrAfterItStreamsWritesNothing) {
  agent.useTwoDisplays();
  agent.screenCapture.hold(Call::shareableContent);
  auto channel = agent.makeChannel();
  agent.spawn(channel, [](Capture& c) { return c.start(false, false); });
  ASSERT_TRUE(agent.runUntil([&] { return agent.screenCapture.waiting(Call::shareableContent) == 1; }));
  agent.spawn(channel, [](Capture& c) { return c.start(true, true); });
  agent.runFor(std::chrono::milliseconds(20));
  EXPECT_EQ(agent.screenCapture.calls(Call::shareableContent), 1);
  EXPECT_FALSE(channel->controlAllowed);

  agent.screenCapture.answerAtOnce(Call::shareableContent);
  agent.screenCapture.release(Call::shareableContent);
  ASSERT_TRUE(agent.runUntil([&] { return channel->capture != nullptr && !channel->switching; }));

  agent.spawn(channel, [](Capture& c) { return c.start(true, true); });
  agent.runFor(std::chrono::milliseconds(20));
  EXPECT_EQ(agent.output.packets("monitors").size(), 1u);
  EXPECT_EQ(agent.screenCapture.streams().size(), 1u);
  EXPECT_FALSE(channel->controlAllowed);
}

}  // namespace
}  // namespace corvane
