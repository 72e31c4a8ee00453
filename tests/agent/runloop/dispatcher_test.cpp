#include <gtest/gtest.h>

#include "tests/agent/runloop/run_loop_fixture.hpp"

namespace corvane {
namespace {

using platform::sim::Call;

class Dispatcher : public RunLoopTest {};

TEST_F(Dispatcher, SingleCaptureStartsWithTheUnnamedPrimaryChannel) {
  makeLoop(false);
  ASSERT_EQ(loop->captures.size(), 1u);
  auto primary = channel(kPrimaryChannel);
  ASSERT_TRUE(primary);
  EXPECT_FALSE(primary->channel.has_value());
  EXPECT_EQ(primary->lastHeartbeat, agent.clock.nowNanoseconds());
}

TEST_F(Dispatcher, SingleCaptureIgnoresTheChannelMember) {
  makeLoop(false);
  auto primary = channel(kPrimaryChannel);
  agent.clock.advance(7);
  send({{"type", "heartbeat"}, {"channel", kChannelA}});
  EXPECT_EQ(primary->lastHeartbeat, agent.clock.nowNanoseconds());
  EXPECT_EQ(loop->captures.size(), 1u);
}

TEST_F(Dispatcher, MultiCaptureStartsEmpty) {
  makeLoop(true);
  EXPECT_TRUE(loop->captures.empty());
}

struct NameCase {
  const char* name;
  Packet channel;  // the "channel" member; null: none at all
  bool accepted;
};

class ChannelNames : public RunLoopTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ChannelNames, OnlyAUuidStringNamesAChannel) {
  makeLoop(true);
  Packet start = {{"type", "start"}};
  if (!GetParam().channel.is_null()) start["channel"] = GetParam().channel;
  send(start);
  EXPECT_EQ(loop->captures.size(), GetParam().accepted ? 1u : 0u);
  if (GetParam().accepted) {
    EXPECT_TRUE(channel(GetParam().channel.get<std::string>()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ChannelNames,
    ::testing::Values(NameCase{"LowerCase", kChannelA, true}, NameCase{"UpperCase", kChannelAUpper, true},
                      NameCase{"MixedCase", "0b7A59a1-3C2d-4E5f-8A9b-0C1d2E3f4A5b", true},
                      NameCase{"Missing", nullptr, false}, NameCase{"Number", 12, false},
                      NameCase{"Array", Packet::array({kChannelA}), false}, NameCase{"Empty", "", false},
                      NameCase{"Primary", "primary", false},
                      NameCase{"WithoutHyphens", "0b7a59a13c2d4e5f8a9b0c1d2e3f4a5b", false},
                      NameCase{"InBraces", "{0b7a59a1-3c2d-4e5f-8a9b-0c1d2e3f4a5b}", false},
                      NameCase{"OneDigitShort", "0b7a59a1-3c2d-4e5f-8a9b-0c1d2e3f4a5", false},
                      NameCase{"OneDigitLong", "0b7a59a1-3c2d-4e5f-8a9b-0c1d2e3f4a5b0", false},
                      NameCase{"HyphenOutOfPlace", "0b7a59a13-c2d-4e5f-8a9b-0c1d2e3f4a5b", false},
                      NameCase{"NotHex", "0b7a59a1-3c2d-4e5f-8a9b-0c1d2e3f4a5g", false},
                      NameCase{"SurroundingSpace", " 0b7a59a1-3c2d-4e5f-8a9b-0c1d2e3f4a5b", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dispatcher, NamesThatDifferInLetterCaseAreTwoChannelsEachCarryingItsOwnSpelling) {
  agent.useTwoDisplays();
  makeLoop(true);
  startStreaming(kChannelA);
  startStreaming(kChannelAUpper);
  ASSERT_EQ(loop->captures.size(), 2u);
  EXPECT_NE(channel(kChannelA), channel(kChannelAUpper));
  std::vector<std::string> names;
  for (const auto& packet : agent.output.packets("monitors")) names.push_back(packet["channel"]);
  EXPECT_EQ(names, (std::vector<std::string>{kChannelA, kChannelAUpper}));
}

TEST_F(Dispatcher, OnlyStartCreatesAChannel) {
  makeLoop(true);
  for (const char* type : {"heartbeat", "stop", "quality", "cursorMode", "monitor", "advanced", "advancedReset",
                           "advancedReconcile", "pointer", "key"}) {
    sendTo(kChannelA, {{"type", type}, {"quality", "quality"}, {"mode", "hide"}, {"index", 0}});
  }
  sendTo(kChannelA, {{"x", 1}});  // no type at all
  EXPECT_TRUE(loop->captures.empty());
  EXPECT_TRUE(agent.output.lines().empty());
  sendTo(kChannelA, {{"type", "start"}});
  EXPECT_EQ(loop->captures.size(), 1u);
}

TEST_F(Dispatcher, AllowsTenChannelsAndTakesAnEleventhOnceOneIsGone) {
  makeLoop(true);
  for (int n = 0; n < 10; ++n) sendTo(channelNumber(n), {{"type", "start"}});
  ASSERT_EQ(loop->captures.size(), 10u);
  sendTo(kChannelB, {{"type", "start"}});
  EXPECT_EQ(loop->captures.size(), 10u);
  EXPECT_FALSE(channel(kChannelB));

  sendTo(channelNumber(3), {{"type", "stop"}});
  EXPECT_EQ(loop->captures.size(), 9u);
  sendTo(kChannelB, {{"type", "start"}});
  EXPECT_EQ(loop->captures.size(), 10u);
  EXPECT_TRUE(channel(kChannelB));
}

TEST_F(Dispatcher, HeartbeatStampsTheChannelWithTheCurrentTime) {
  makeLoop(true);
  sendTo(kChannelA, {{"type", "start"}});
  const std::uint64_t created = channel(kChannelA)->lastHeartbeat;
  agent.clock.advance(2'500'000'000);
  sendTo(kChannelA, {{"type", "heartbeat"}});
  EXPECT_EQ(channel(kChannelA)->lastHeartbeat, created + 2'500'000'000);
}

TEST_F(Dispatcher, StopRemovesTheChannelAndReportsItStopped) {
  makeLoop(true);
  sendTo(kChannelA, {{"type", "start"}});
  auto stopped = channel(kChannelA);
  sendTo(kChannelA, {{"type", "stop"}});
  EXPECT_FALSE(channel(kChannelA));
  EXPECT_TRUE(stopped->stopping);
  ASSERT_TRUE(agent.runUntil([&] { return count("channelStopped") == 1; }));
  EXPECT_EQ(agent.output.packets("channelStopped")[0]["channel"], kChannelA);

  // The name can be started again and gets a fresh channel.
  sendTo(kChannelA, {{"type", "start"}});
  ASSERT_TRUE(channel(kChannelA));
  EXPECT_NE(channel(kChannelA), stopped);
  EXPECT_FALSE(channel(kChannelA)->stopping);
}

TEST_F(Dispatcher, AStoppingChannelIgnoresEveryCommand) {
  makeLoop(true);
  sendTo(kChannelA, {{"type", "start"}, {"cursorMode", "show"}});
  auto stopping = channel(kChannelA);
  stopping->stop();  // as the screen-change check does: it stays in the table
  agent.runUntil([&] { return count("channelStopped") == 1; });
  const std::uint64_t heartbeat = stopping->lastHeartbeat;
  agent.clock.advance(1'000);

  sendTo(kChannelA, {{"type", "heartbeat"}});
  sendTo(kChannelA, {{"type", "stop"}});
  sendTo(kChannelA, {{"type", "quality"}, {"quality", "performance"}});
  sendTo(kChannelA, {{"type", "cursorMode"}, {"mode", "hide"}});
  sendTo(kChannelA, {{"type", "start"}, {"quality", "quality"}});
  sendTo(kChannelA, {{"type", "advancedReconcile"}});
  agent.runFor(std::chrono::milliseconds(20));

  EXPECT_EQ(channel(kChannelA), stopping);
  EXPECT_EQ(stopping->lastHeartbeat, heartbeat);
  EXPECT_EQ(stopping->pictureQuality, "balanced");
  EXPECT_EQ(stopping->cursorMode, "show");
  EXPECT_EQ(agent.screenCapture.calls(Call::shareableContent), 1);
  EXPECT_EQ(count("channelStopped"), 1u);
}

struct SettingCase {
  const char* name;
  Packet command;
  const char* quality;     // pictureQuality afterwards
  const char* cursorMode;  // cursorMode afterwards
};

class Settings : public RunLoopTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(Settings, AreTakenOnlyFromValidValues) {
  makeLoop(false);
  send(GetParam().command);
  auto primary = channel(kPrimaryChannel);
  EXPECT_EQ(primary->pictureQuality, GetParam().quality);
  EXPECT_EQ(primary->cursorMode, GetParam().cursorMode);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, Settings,
    ::testing::Values(
        SettingCase{"QualityQuality", {{"type", "quality"}, {"quality", "quality"}}, "quality", "show"},
        SettingCase{"QualityPerformance", {{"type", "quality"}, {"quality", "performance"}}, "performance", "show"},
        SettingCase{"QualityOutsideTheList", {{"type", "quality"}, {"quality", "best"}}, "balanced", "show"},
        SettingCase{"QualityInOtherCase", {{"type", "quality"}, {"quality", "Quality"}}, "balanced", "show"},
        SettingCase{"QualityNotAString", {{"type", "quality"}, {"quality", 1}}, "balanced", "show"},
        SettingCase{"QualityMissing", {{"type", "quality"}}, "balanced", "show"},
        SettingCase{"CursorHide", {{"type", "cursorMode"}, {"mode", "hide"}}, "balanced", "hide"},
        SettingCase{"CursorMovement", {{"type", "cursorMode"}, {"mode", "movement"}}, "balanced", "movement"},
        SettingCase{"CursorOutsideTheList", {{"type", "cursorMode"}, {"mode", "hidden"}}, "balanced", "show"},
        SettingCase{"CursorWithTheWrongKey", {{"type", "cursorMode"}, {"cursorMode", "hide"}}, "balanced", "show"},
        SettingCase{"StartWithBoth",
                    {{"type", "start"}, {"quality", "performance"}, {"cursorMode", "movement"}},
                    "performance",
                    "movement"},
        SettingCase{"StartWithABadQualityStillTakesTheCursorMode",
                    {{"type", "start"}, {"quality", "ultra"}, {"cursorMode", "hide"}},
                    "balanced",
                    "hide"},
        SettingCase{"StartWithABadCursorModeStillTakesTheQuality",
                    {{"type", "start"}, {"quality", "quality"}, {"cursorMode", 3}},
                    "quality",
                    "show"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dispatcher, StartWithAnInvalidPresetStillStartsTheSession) {
  agent.useTwoDisplays();
  makeLoop(false);
  send({{"type", "start"}, {"quality", "ultra"}});
  ASSERT_TRUE(agent.runUntil([&] { return count("monitors") == 1; }));
}

struct FlagCase {
  const char* name;
  Packet control;  // null: member missing
  bool allowed;
};

class StartFlags : public RunLoopTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(StartFlags, CountOnlyJsonTrueAsTrue) {
  agent.useTwoDisplays();
  makeLoop(false);
  Packet start = {{"type", "start"}};
  if (!GetParam().control.is_null()) {
    start["control"] = GetParam().control;
    start["audio"] = GetParam().control;
  }
  send(start);
  auto primary = channel(kPrimaryChannel);
  ASSERT_TRUE(agent.runUntil([&] { return count("monitors") == 1 && !primary->switching; }));
  EXPECT_EQ(primary->controlAllowed, GetParam().allowed);
  EXPECT_EQ(primary->audioAllowed.load(), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(Commands, StartFlags,
                         ::testing::Values(FlagCase{"True", true, true}, FlagCase{"False", false, false},
                                           FlagCase{"Missing", nullptr, false}, FlagCase{"One", 1, false},
                                           FlagCase{"TrueAsText", "true", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dispatcher, MonitorSwitchesOnlyForAnIntegerIndex) {
  agent.useTwoDisplays();
  makeLoop(true);
  startStreaming(kChannelA);
  const std::size_t streams = agent.screenCapture.streams().size();
  for (const Packet& index : {Packet(1.5), Packet("1"), Packet(true), Packet(nullptr)}) {
    sendTo(kChannelA, {{"type", "monitor"}, {"index", index}});
  }
  sendTo(kChannelA, {{"type", "monitor"}});
  agent.runFor(std::chrono::milliseconds(20));
  EXPECT_EQ(agent.screenCapture.streams().size(), streams);

  sendTo(kChannelA, {{"type", "monitor"}, {"index", 1}});
  ASSERT_TRUE(agent.runUntil([&] { return channel(kChannelA)->displayIndex == 1 && !channel(kChannelA)->switching; }));
  EXPECT_EQ(agent.screenCapture.lastStream()->filter().display.id, 2u);
}

// A number written with a zero fraction has an exact integer value and is
// read as that index, the same way remote input reads its integers.
TEST_F(Dispatcher, MonitorTakesANumberWithAZeroFractionAsItsIndex) {
  agent.useTwoDisplays();
  makeLoop(true);
  startStreaming(kChannelA);
  sendTo(kChannelA, {{"type", "monitor"}, {"index", 1.0}});
  ASSERT_TRUE(agent.runUntil([&] { return channel(kChannelA)->displayIndex == 1 && !channel(kChannelA)->switching; }));
  EXPECT_EQ(agent.screenCapture.lastStream()->filter().display.id, 2u);
}

TEST_F(Dispatcher, QualityRestartsTheDisplayTheChannelShowsWhenItsTaskBegins) {
  agent.useTwoDisplays();
  makeLoop(true);
  auto streaming = startStreaming(kChannelA);
  const std::size_t streams = agent.screenCapture.streams().size();

  sendTo(kChannelA, {{"type", "quality"}, {"quality", "ultra"}});
  agent.runFor(std::chrono::milliseconds(20));
  EXPECT_EQ(agent.screenCapture.streams().size(), streams) << "an invalid preset restarted the stream";

  // The index is read by the task, after the command has been handled: a
  // change made in between is what the task uses.
  Packet quality = {{"type", "quality"}, {"quality", "performance"}, {"channel", kChannelA}};
  loop->dispatch(quality);
  EXPECT_EQ(streaming->pictureQuality, "performance");
  streaming->displayIndex = 1;
  ASSERT_TRUE(agent.runUntil([&] { return agent.screenCapture.streams().size() > streams && !streaming->switching; }));
  EXPECT_EQ(agent.screenCapture.lastStream()->filter().display.id, 2u);
}

TEST_F(Dispatcher, SendsEveryOtherTypeToRemoteInput) {
  agent.useTwoDisplays();
  makeLoop(false);
  send({{"type", "start"}, {"control", true}});
  auto primary = channel(kPrimaryChannel);
  ASSERT_TRUE(agent.runUntil([&] { return primary->capture && !primary->switching; }));

  send({{"type", "pointer"}, {"action", "move"}, {"x", 0.5}, {"y", 0.5}, {"button", 0}});
  send({{"type", "key"}, {"code", "KeyA"}, {"action", "down"}});
  send({{"type", "key"}, {"code", "KeyA"}, {"action", "up"}});
  agent.runReady();
  EXPECT_EQ(agent.inputEvents.posted().size(), 3u);
}

TEST_F(Dispatcher, ComparesTypesExactlySoACaseVariantIsRemoteInputNotAControlCommand) {
  makeLoop(false);
  auto primary = channel(kPrimaryChannel);
  const std::uint64_t heartbeat = primary->lastHeartbeat;
  agent.clock.advance(5);
  send({{"type", "Heartbeat"}});
  send({{"type", "STOP"}});
  EXPECT_EQ(primary->lastHeartbeat, heartbeat);
  EXPECT_EQ(channel(kPrimaryChannel), primary);
  EXPECT_FALSE(primary->stopping);
}

}  // namespace
}  // namespace corvane
