#include <gtest/gtest.h>

#include "agent/capture/stream_configuration.hpp"
#include "tests/support/sim_agent.hpp"

namespace corvane {
namespace {

using platform::sim::Call;
using testing::SimAgent;

struct SizeCase {
  std::int64_t width, height;
  const char* preset;
  std::int64_t streamWidth, streamHeight;
  std::int32_t framesPerSecond;
};

class StreamSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(StreamSize, IsTheDisplayScaledDownToThePresetWidth) {
  const auto& c = GetParam();
  auto configuration = streamConfigurationFor({1, c.width, c.height}, presetNamed(c.preset), "show", false);
  EXPECT_EQ(configuration.width, c.streamWidth);
  EXPECT_EQ(configuration.height, c.streamHeight);
  EXPECT_EQ(configuration.minimumFrameInterval, (platform::FrameInterval{1, c.framesPerSecond}));
}

INSTANTIATE_TEST_SUITE_P(Presets, StreamSize,
                         ::testing::Values(SizeCase{1920, 1080, "balanced", 1600, 900, 20},
                                           SizeCase{1920, 1080, "performance", 960, 540, 12},
                                           SizeCase{1920, 1080, "quality", 1920, 1080, 30},
                                           SizeCase{1512, 982, "quality", 1512, 982, 30},
                                           SizeCase{1512, 982, "balanced", 1512, 982, 20},
                                           SizeCase{1512, 982, "performance", 960, 623, 12},
                                           SizeCase{5120, 2880, "quality", 2560, 1440, 30},
                                           SizeCase{1512, 982, "unknown", 1512, 982, 20}));

TEST(StreamConfiguration, SetsTheFixedMembersWhetherOrNotAudioIsCaptured) {
  for (bool audio : {false, true}) {
    auto configuration = streamConfigurationFor({1, 1512, 982}, Preset::balanced, "show", audio);
    EXPECT_EQ(configuration.queueDepth, 3);
    EXPECT_EQ(configuration.pixelFormat, platform::kPixelFormat420PlanarFullRange);
    EXPECT_EQ(configuration.capturesAudio, audio);
    EXPECT_EQ(configuration.sampleRate, 48000);
    EXPECT_EQ(configuration.channelCount, 2);
    EXPECT_TRUE(configuration.excludesCurrentProcessAudio);
  }
}

class StreamSetUp : public ::testing::Test {
 protected:
  void SetUp() override { agent.useTwoDisplays(); }

  bool selectAndSettle(const std::shared_ptr<Capture>& channel, std::int64_t index) {
    const auto before = agent.screenCapture.calls(Call::shareableContent);
    agent.spawn(channel, [index](Capture& c) { return c.select(index); });
    agent.runFor(std::chrono::milliseconds(5));
    return agent.runUntil([&] { return !channel->switching; }) &&
           agent.screenCapture.calls(Call::shareableContent) >= before;
  }

  SimAgent agent;
};

TEST_F(StreamSetUp, RecordsTheStreamItsConfigurationAndTheDisplayBounds) {
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel));
  auto stream = agent.screenCapture.lastStream();
  EXPECT_EQ(channel->capture, stream);
  EXPECT_TRUE(stream->running());
  ASSERT_TRUE(channel->streamConfiguration.has_value());
  EXPECT_EQ(*channel->streamConfiguration, stream->configuration());
  EXPECT_EQ(channel->bounds, (platform::Rect{0, 0, 1512, 982}));
  EXPECT_EQ(channel->frameBounds(), channel->bounds);

  ASSERT_TRUE(selectAndSettle(channel, 1));
  EXPECT_FALSE(stream->running());
  EXPECT_EQ(channel->displayIndex, 1);
  EXPECT_EQ(channel->bounds, (platform::Rect{1512, 0, 1920, 1080}));
  EXPECT_EQ(agent.screenCapture.lastStream()->filter().display.id, 2u);
  EXPECT_EQ(agent.screenCapture.lastStream()->configuration().width, 1600);
  EXPECT_EQ(agent.output.packets("monitors").size(), 1u);  // a switch lists nothing again
}

TEST_F(StreamSetUp, DrawsTheCursorUnlessTheModeIsHide) {
  const std::pair<const char*, bool> cases[] = {{"show", true}, {"movement", true}, {"hide", false}};
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel));
  for (const auto& [mode, shown] : cases) {
    channel->cursorMode = mode;
    channel->pictureQuality = "quality";
    ASSERT_TRUE(selectAndSettle(channel, 0));
    EXPECT_EQ(agent.screenCapture.lastStream()->configuration().showsCursor, shown) << mode;
  }
}

TEST_F(StreamSetUp, AddsAnAudioOutputOnlyWhenAudioIsAllowed) {
  auto quiet = agent.makeChannel("A0000000-0000-0000-0000-000000000001");
  ASSERT_TRUE(agent.startSession(quiet, false, false));
  auto stream = agent.screenCapture.lastStream();
  EXPECT_TRUE(stream->hasOutput(platform::OutputType::screen));
  EXPECT_FALSE(stream->hasOutput(platform::OutputType::audio));
  EXPECT_EQ(stream->configuration().sampleRate, 48000);
  EXPECT_EQ(stream->configuration().channelCount, 2);

  auto loud = agent.makeChannel("A0000000-0000-0000-0000-000000000002");
  ASSERT_TRUE(agent.startSession(loud, false, true));
  EXPECT_TRUE(agent.screenCapture.lastStream()->hasOutput(platform::OutputType::audio));
  EXPECT_TRUE(agent.screenCapture.lastStream()->configuration().capturesAudio);
}

TEST_F(StreamSetUp, AnIndexOutsideTheCatalogueChangesNothing) {
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel));
  channel->heldKeys = {56};
  agent.output.clear();
  for (std::int64_t index : {std::int64_t{2}, std::int64_t{-1}}) {
    ASSERT_TRUE(selectAndSettle(channel, index));
  }
  EXPECT_EQ(agent.screenCapture.streams().size(), 1u);
  EXPECT_TRUE(agent.screenCapture.lastStream()->running());
  EXPECT_EQ(channel->heldKeys.size(), 1u);  // no input released either
  EXPECT_TRUE(agent.output.lines().empty());
}

TEST_F(StreamSetUp, SelectBeforeAnyStartDoesNothing) {
  auto channel = agent.makeChannel();
  agent.spawn(channel, [](Capture& c) { return c.select(0); });
  agent.runFor(std::chrono::milliseconds(20));
  EXPECT_EQ(agent.screenCapture.calls(Call::shareableContent), 0);
  EXPECT_TRUE(agent.output.lines().empty());
}

TEST_F(StreamSetUp, ASelectDuringASetUpIsDroppedNotQueued) {
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel));
  agent.screenCapture.hold(Call::startCapture);
  agent.spawn(channel, [](Capture& c) { return c.select(1); });
  ASSERT_TRUE(agent.runUntil([&] { return agent.screenCapture.waiting(Call::startCapture) == 1; }));
  agent.spawn(channel, [](Capture& c) { return c.select(0); });
  agent.runFor(std::chrono::milliseconds(20));
  agent.screenCapture.answerAtOnce(Call::startCapture);
  agent.screenCapture.release(Call::startCapture);
  ASSERT_TRUE(agent.runUntil([&] { return !channel->switching; }));
  agent.runFor(std::chrono::milliseconds(20));
  EXPECT_EQ(agent.screenCapture.streams().size(), 2u);
  EXPECT_EQ(channel->displayIndex, 1);
}

TEST_F(StreamSetUp, KeepsTheChannelsOverlaysOutOfThePicture) {
  agent.screenCapture.setWindows({{10, 1, true}, {77, 99, false}, {11, 1, true}, {78, 99, true}});
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel));
  EXPECT_TRUE(agent.screenCapture.lastStream()->filter().excludedWindows.empty());

  channel->privacyWindows.push_back(std::make_unique<platform::sim::SimOverlayWindow>(78));
  channel->privacyWindows.push_back(std::make_unique<platform::sim::SimOverlayWindow>(77));
  ASSERT_TRUE(selectAndSettle(channel, 1));
  // In the platform's window order; off-screen overlays are found too.
  EXPECT_EQ(agent.screenCapture.lastStream()->filter().excludedWindows,
            (std::vector<platform::Window>{{77, 99, false}, {78, 99, true}}));
}

TEST_F(StreamSetUp, AFailedStopOfTheOldStreamIsReportedAndLeavesTheChannelIdle) {
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel));
  agent.screenCapture.failNext(Call::stopCapture, {"OtherDomain", 7, "busy"});
  ASSERT_TRUE(selectAndSettle(channel, 1));
  auto errors = agent.output.packets("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["message"], "Screen capture is unavailable. Check permissions and reconnect.");
  EXPECT_EQ(errors[0]["code"], 7);
  EXPECT_EQ(channel->capture, nullptr);
  EXPECT_EQ(channel->displayIndex, 0);  // nothing of the new display was touched
  EXPECT_EQ(agent.screenCapture.streams().size(), 1u);
}

TEST_F(StreamSetUp, AStartThatFailsKeepsTheStreamSoASelectCanReplaceIt) {
  agent.screenCapture.failNext(Call::startCapture, {platform::kStreamErrorDomain, -3801, "declined"});
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel));
  auto errors = agent.output.packets("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], -3801);
  auto failed = agent.screenCapture.lastStream();
  EXPECT_EQ(channel->capture, failed);

  ASSERT_TRUE(selectAndSettle(channel, 0));
  EXPECT_EQ(failed->stopCalls(), 1);
  EXPECT_TRUE(agent.screenCapture.lastStream()->running());
}

TEST_F(StreamSetUp, AFailedOutputDropsTheNewStream) {
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel));
  agent.screenCapture.failNextAddOutput({platform::kStreamErrorDomain, -3802, "no output"});
  ASSERT_TRUE(selectAndSettle(channel, 1));
  EXPECT_EQ(channel->capture, nullptr);
  EXPECT_EQ(agent.output.packets("error").size(), 1u);
  EXPECT_EQ(agent.screenCapture.runningStreams(), 0);
}

TEST_F(StreamSetUp, ReleasesHeldInputBeforeTheSwitch) {
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel));
  channel->heldKeys = {56};
  channel->heldButtons = {0};
  ASSERT_TRUE(selectAndSettle(channel, 1));
  EXPECT_TRUE(channel->heldKeys.empty());
  EXPECT_TRUE(channel->heldButtons.empty());
}

}  // namespace
}  // namespace corvane
