#include <gtest/gtest.h>

#include "tests/support/sim_agent.hpp"

namespace corvane {
namespace {

using testing::SimAgent;

TEST(CaptureFields, ANewChannelStartsIdleWithTheDefaults) {
  SimAgent agent;
  agent.clock.set(5'000'000'000ull);
  auto channel = agent.makeChannel();
  EXPECT_FALSE(channel->channel.has_value());
  EXPECT_FALSE(channel->stopping);
  EXPECT_EQ(channel->interruptionRecoveries, 0);
  EXPECT_TRUE(channel->privacyWindows.empty());
  EXPECT_EQ(channel->inputTap, nullptr);
  EXPECT_EQ(channel->inputSource, nullptr);
  EXPECT_FALSE(channel->blockLocalInput);
  EXPECT_EQ(channel->capture, nullptr);
  EXPECT_TRUE(channel->displays.empty());
  EXPECT_EQ(channel->displayIndex, 0);
  EXPECT_FALSE(channel->controlAllowed);
  EXPECT_EQ(channel->pictureQuality, "balanced");
  EXPECT_EQ(channel->cursorMode, "show");
  EXPECT_FALSE(channel->streamConfiguration.has_value());
  EXPECT_FALSE(channel->updatingCursor);
  EXPECT_EQ(channel->cursorRetryAt, 0u);
  EXPECT_FALSE(channel->previousCursor.has_value());
  EXPECT_EQ(channel->cursorMovedAt, 5'000'000'000ull);
  EXPECT_FALSE(channel->audioAllowed);
  EXPECT_FALSE(channel->audioWarningEmitted);
  EXPECT_EQ(channel->lastHeartbeat, 5'000'000'000ull);
  EXPECT_FALSE(channel->switching);
  EXPECT_EQ(channel->bounds, platform::Rect{});
  EXPECT_TRUE(channel->heldKeys.empty());
  EXPECT_TRUE(channel->heldButtons.empty());
  EXPECT_EQ(channel->point, platform::Point{});
  EXPECT_NE(channel->context, nullptr);
  EXPECT_TRUE(channel->queue.label.ends_with(".frames"));
  EXPECT_TRUE(channel->audioQueue.label.ends_with(".audio"));
  // Creation asks the desktop nothing.
  EXPECT_EQ(agent.screenCapture.calls(platform::sim::Call::shareableContent), 0);
  EXPECT_EQ(agent.permissions.promptedChecks + agent.permissions.silentChecks, 0);
}

TEST(CaptureFields, ThePresetNameIsKeptAsWrittenAndReadAsNumbersByTheFrameQueue) {
  SimAgent agent;
  auto channel = agent.makeChannel();
  channel->pictureQuality = "performance";
  EXPECT_EQ(channel->pictureQuality, "performance");
  EXPECT_EQ(channel->pictureQuality.preset(), Preset::performance);
  channel->pictureQuality = "bogus";
  EXPECT_EQ(channel->pictureQuality.value(), "bogus");
  EXPECT_EQ(channel->pictureQuality.preset(), Preset::balanced);
}

TEST(CaptureEmit, AnUnnamedChannelWritesNoChannelMember) {
  SimAgent agent;
  auto channel = agent.makeChannel();
  channel->emit({{"type", "warning"}, {"message", "a\nb"}});
  auto lines = agent.output.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "{\"message\":\"a\\nb\",\"type\":\"warning\"}\n");
}

TEST(CaptureEmit, ANamedChannelTagsEveryPacketReplacingAnyChannelMember) {
  SimAgent agent;
  auto channel = agent.makeChannel("aBcD0000-0000-4000-8000-000000000000");
  channel->emit({{"type", "cursor"}, {"channel", "someone else"}});
  auto packets = agent.output.packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], (nlohmann::json{{"type", "cursor"}, {"channel", "aBcD0000-0000-4000-8000-000000000000"}}));
}

}  // namespace
}  // namespace corvane
