#include <gtest/gtest.h>

#include "tests/support/sim_agent.hpp"

namespace corvane {
namespace {

using platform::Failure;
using platform::kStreamErrorDomain;
using platform::sim::Call;
using testing::SimAgent;

const Failure kInterrupted{kStreamErrorDomain, -3805, "The connection was interrupted."};
const char* const kUnavailable = "Screen capture is unavailable. Check permissions and reconnect.";

class StreamFailure : public ::testing::Test {
 protected:
  void SetUp() override { agent.useTwoDisplays(); }

  std::size_t streamCount() { return agent.screenCapture.streams().size(); }

  SimAgent agent;
};

TEST_F(StreamFailure, AnInterruptionIsRecoveredSilentlyTwiceAndReportedTheThirdTime) {
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel));
  ASSERT_TRUE(agent.runUntil([&] { return !channel->switching; }));
  channel->pictureQuality = "performance";
  agent.spawn(channel, [](Capture& c) { return c.select(1); });
  ASSERT_TRUE(agent.runUntil([&] { return streamCount() == 2 && !channel->switching; }));
  agent.output.clear();

  for (std::size_t round = 1; round <= 2; ++round) {
    agent.screenCapture.lastStream()->fail(kInterrupted);
    agent.runFor(std::chrono::milliseconds(50));
    // Let go at once and set up again only after the wait.
    EXPECT_EQ(channel->capture, nullptr);
    EXPECT_TRUE(channel->switching);
    EXPECT_EQ(streamCount(), 1 + round);
    ASSERT_TRUE(agent.runUntil([&] { return streamCount() == 2 + round && !channel->switching; }));
    auto stream = agent.screenCapture.lastStream();
    EXPECT_TRUE(stream->running());
    EXPECT_EQ(stream->filter().display.id, 2u);  // the same display, the current preset
    EXPECT_EQ(stream->configuration().width, 960);
    EXPECT_EQ(channel->interruptionRecoveries, static_cast<std::int64_t>(round));
  }
  EXPECT_TRUE(agent.output.lines().empty());

  auto last = agent.screenCapture.lastStream();
  last->fail(kInterrupted);
  ASSERT_TRUE(agent.runUntil([&] { return !agent.output.packets().empty(); }));
  agent.runFor(std::chrono::milliseconds(300));
  auto packets = agent.output.packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], (nlohmann::json{{"type", "error"}, {"message", kUnavailable}, {"code", -3805}}));
  EXPECT_EQ(streamCount(), 4u);
  EXPECT_EQ(channel->capture, last);  // the stopped stream stays recorded
}

TEST_F(StreamFailure, ARefusedRecordingIsReportedAndNotRestarted) {
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel));
  agent.output.clear();
  auto stream = agent.screenCapture.lastStream();
  stream->fail({kStreamErrorDomain, -3801, "declined"});
  ASSERT_TRUE(agent.runUntil([&] { return !agent.output.packets().empty(); }));
  agent.runFor(std::chrono::milliseconds(300));
  auto packets = agent.output.packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], (nlohmann::json{{"type", "error"},
                                        {"message", "Allow Corvane screen recording in System Settings, then restart Corvane."},
                                        {"code", -3801}}));
  EXPECT_EQ(streamCount(), 1u);
  EXPECT_EQ(channel->capture, stream);

  // The failed stream still counts as a session: a "start" is ignored, a
  // "monitor" builds a new stream after stopping the old one.
  agent.spawn(channel, [](Capture& c) { return c.start(false, false); });
  agent.runFor(std::chrono::milliseconds(20));
  EXPECT_EQ(streamCount(), 1u);
  agent.spawn(channel, [](Capture& c) { return c.select(0); });
  ASSERT_TRUE(agent.runUntil([&] { return streamCount() == 2 && !channel->switching; }));
  EXPECT_EQ(stream->stopCalls(), 1);
}

TEST_F(StreamFailure, AnInterruptionWhileRecordingIsNoLongerAllowedIsReported) {
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel));
  agent.output.clear();
  agent.permissions.screenRecording = false;
  agent.screenCapture.lastStream()->fail(kInterrupted);
  ASSERT_TRUE(agent.runUntil([&] { return !agent.output.packets().empty(); }));
  agent.runFor(std::chrono::milliseconds(300));
  EXPECT_EQ(agent.output.packets("error").at(0)["code"], -3805);
  EXPECT_EQ(agent.output.packets("error").at(0)["message"], kUnavailable);
  EXPECT_EQ(streamCount(), 1u);
  EXPECT_EQ(channel->interruptionRecoveries, 0);
}

TEST_F(StreamFailure, TheStopOfAReplacedStreamWritesNothing) {
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel));
  auto old = agent.screenCapture.lastStream();
  agent.spawn(channel, [](Capture& c) { return c.select(1); });
  ASSERT_TRUE(agent.runUntil([&] { return streamCount() == 2 && !channel->switching; }));
  agent.output.clear();
  for (const auto& failure : {kInterrupted, Failure{kStreamErrorDomain, -3801, "declined"}}) old->fail(failure);
  agent.runFor(std::chrono::milliseconds(300));
  EXPECT_TRUE(agent.output.lines().empty());
  EXPECT_EQ(streamCount(), 2u);
  EXPECT_EQ(channel->interruptionRecoveries, 0);
}

TEST_F(StreamFailure, AStopDuringTheWaitSetsNothingUpAndReportsNothing) {
  auto channel = agent.makeChannel("D0000000-0000-0000-0000-000000000004");
  ASSERT_TRUE(agent.startSession(channel));
  agent.output.clear();
  agent.screenCapture.lastStream()->fail(kInterrupted);
  ASSERT_TRUE(agent.runUntil([&] { return channel->switching; }));
  channel->stop();
  agent.runFor(std::chrono::milliseconds(400));
  EXPECT_EQ(streamCount(), 1u);
  EXPECT_EQ(agent.output.types(), std::vector<std::string>{"channelStopped"});
  EXPECT_FALSE(channel->switching);
}

TEST_F(StreamFailure, AMonitorDuringTheWaitIsDropped) {
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel));
  agent.screenCapture.lastStream()->fail(kInterrupted);
  ASSERT_TRUE(agent.runUntil([&] { return channel->switching; }));
  // The recovery let the stream go, so there is no session to switch.
  agent.spawn(channel, [](Capture& c) { return c.select(1); });
  ASSERT_TRUE(agent.runUntil([&] { return streamCount() == 2 && !channel->switching; }));
  agent.runFor(std::chrono::milliseconds(20));
  EXPECT_EQ(streamCount(), 2u);
  EXPECT_EQ(agent.screenCapture.lastStream()->filter().display.id, 1u);
}

TEST_F(StreamFailure, AFailedRecoveryIsReportedOnce) {
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel));
  agent.output.clear();
  agent.screenCapture.failNext(Call::shareableContent, {"OtherDomain", 12, "gone"});
  agent.screenCapture.lastStream()->fail(kInterrupted);
  ASSERT_TRUE(agent.runUntil([&] { return !agent.output.packets().empty() && !channel->switching; }));
  agent.runFor(std::chrono::milliseconds(20));
  auto packets = agent.output.packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], (nlohmann::json{{"type", "error"}, {"message", kUnavailable}, {"code", 12}}));
  EXPECT_EQ(channel->capture, nullptr);  // idle again: a new "start" may follow
}

TEST_F(StreamFailure, ANewStartWhileARecoveryWaitsIsDroppedAndOnlyTheRecoveredStreamRuns) {
  agent.context.recoveryDelay = std::chrono::milliseconds(400);
  auto channel = agent.makeChannel();
  // The first stream fails while its start is still in flight; the start
  // then ends, but the recovery it caused still holds the channel.
  agent.screenCapture.hold(Call::startCapture);
  agent.spawn(channel, [](Capture& c) { return c.start(false, false); });
  ASSERT_TRUE(agent.runUntil([&] { return agent.screenCapture.waiting(Call::startCapture) == 1; }));
  agent.screenCapture.lastStream()->fail(kInterrupted);
  ASSERT_TRUE(agent.runUntil([&] { return channel->capture == nullptr; }));
  agent.screenCapture.answerAtOnce(Call::startCapture);
  agent.screenCapture.release(Call::startCapture);
  agent.runFor(std::chrono::milliseconds(20));
  ASSERT_EQ(streamCount(), 1u);
  EXPECT_TRUE(channel->switching);

  // A new start meanwhile finds a set-up under way and changes nothing; it
  // would otherwise build a second stream beside the recovery's.
  const int contentBefore = agent.screenCapture.calls(Call::shareableContent);
  agent.spawn(channel, [](Capture& c) { return c.start(true, true); });
  agent.runFor(std::chrono::milliseconds(20));
  EXPECT_EQ(agent.screenCapture.calls(Call::shareableContent), contentBefore);
  EXPECT_FALSE(channel->controlAllowed);

  ASSERT_TRUE(agent.runUntil([&] { return streamCount() == 2 && !channel->switching; }));
  agent.runFor(std::chrono::milliseconds(20));
  EXPECT_EQ(agent.screenCapture.runningStreams(), 1);
  EXPECT_TRUE(agent.screenCapture.lastStream()->running());
  EXPECT_EQ(channel->capture, agent.screenCapture.lastStream());
  EXPECT_FALSE(agent.screenCapture.lastStream()->hasOutput(platform::OutputType::audio));
  EXPECT_EQ(agent.output.types(), (std::vector<std::string>{"monitors"}));
}

TEST_F(StreamFailure, WhatRemoteInputHoldsIsLetGoAsTheStreamIsInterruptedNotOnlyOnceTheWaitIsOver) {
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel, /*control=*/true));
  channel->input({{"type", "key"}, {"code", "KeyA"}, {"action", "down"}});
  channel->input({{"type", "pointer"}, {"action", "down"}, {"x", 0.5}, {"y", 0.5}, {"button", 0}});
  ASSERT_EQ(channel->heldKeys.size(), 1u);
  ASSERT_EQ(channel->heldButtons.size(), 1u);
  agent.inputEvents.clearRecords();

  agent.screenCapture.lastStream()->fail(kInterrupted);
  ASSERT_TRUE(agent.runUntil([&] { return channel->capture == nullptr && channel->switching; }));
  // The remote side's own ups find no stream while the recovery waits; a
  // key left down meanwhile would repeat on the local desktop.
  channel->input({{"type", "key"}, {"code", "KeyA"}, {"action", "up"}});
  channel->input({{"type", "pointer"}, {"action", "up"}, {"x", 0.5}, {"y", 0.5}, {"button", 0}});
  std::vector<platform::EventType> types;
  for (const auto& event : agent.inputEvents.posted()) types.push_back(event.type);
  EXPECT_EQ(types, (std::vector<platform::EventType>{platform::EventType::KeyUp, platform::EventType::LeftMouseUp}));
  EXPECT_TRUE(channel->heldKeys.empty());
  EXPECT_TRUE(channel->heldButtons.empty());

  ASSERT_TRUE(agent.runUntil([&] { return streamCount() == 2 && !channel->switching; }));
  EXPECT_EQ(agent.inputEvents.posted().size(), 2u) << "nothing is let go twice";
}

TEST(StreamRecovery, HappensOnlyForAnInterruptedConnectionWhileRecordingIsAllowedAndTwiceAtMost) {
  struct Case {
    const char* what;
    Failure failure;
    bool recordingAllowed;
    std::int64_t recoveriesBefore;
    bool recovered;
  } cases[] = {
      {"interrupted, allowed, none made", kInterrupted, true, 0, true},
      {"interrupted, allowed, one made", kInterrupted, true, 1, true},
      {"interrupted, allowed, two made", kInterrupted, true, 2, false},
      {"interrupted, recording withdrawn", kInterrupted, false, 0, false},
      {"another platform code", {kStreamErrorDomain, -3804, "x"}, true, 0, false},
      {"the same code in another domain", {"Corvane", -3805, "x"}, true, 0, false},
  };
  for (const auto& c : cases) {
    SimAgent local;
    local.useTwoDisplays();
    auto channel = local.makeChannel();
    ASSERT_TRUE(local.startSession(channel)) << c.what;
    local.output.clear();
    channel->interruptionRecoveries = c.recoveriesBefore;
    local.permissions.screenRecording = c.recordingAllowed;
    auto stream = local.screenCapture.lastStream();
    stream->fail(c.failure);
    local.runFor(std::chrono::milliseconds(400));
    ASSERT_TRUE(local.runUntil([&] { return !channel->switching; })) << c.what;
    local.runFor(std::chrono::milliseconds(20));
    if (c.recovered) {
      EXPECT_TRUE(local.output.lines().empty()) << c.what;
      EXPECT_EQ(local.screenCapture.streams().size(), 2u) << c.what;
      EXPECT_TRUE(local.screenCapture.lastStream()->running()) << c.what;
      EXPECT_EQ(channel->interruptionRecoveries, c.recoveriesBefore + 1) << c.what;
    } else {
      auto packets = local.output.packets();
      ASSERT_EQ(packets.size(), 1u) << c.what;
      EXPECT_EQ(packets[0], (nlohmann::json{{"type", "error"}, {"message", kUnavailable}, {"code", c.failure.code}}))
          << c.what;
      EXPECT_EQ(local.screenCapture.streams().size(), 1u) << c.what;
      EXPECT_EQ(channel->capture, stream) << c.what;
      EXPECT_EQ(channel->interruptionRecoveries, c.recoveriesBefore) << c.what;
    }
  }
}

TEST(CaptureError, ChoosesTheMessageByDomainAndCode) {
  SimAgent agent;
  auto channel = agent.makeChannel();
  struct Case {
    Failure failure;
    const char* message;
  } cases[] = {
      {{kStreamErrorDomain, -3801, "x"}, "Allow Corvane screen recording in System Settings, then restart Corvane."},
      {{kStreamErrorDomain, -3805, "x"}, kUnavailable},
      {{"Corvane", 1, "own words"}, "own words"},
      {{"Corvane", 3, "No display available"}, "No display available"},
      {{"Corvane", 4, "own words"}, kUnavailable},
      {{"Corvane", 0, "own words"}, kUnavailable},
      {{"Elsewhere", -3801, "x"}, kUnavailable},
  };
  for (const auto& c : cases) {
    agent.output.clear();
    channel->captureError(c.failure);
    auto packets = agent.output.packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], (nlohmann::json{{"type", "error"}, {"message", c.message}, {"code", c.failure.code}}))
        << c.failure.domain << " " << c.failure.code;
  }
}

}  // namespace
}  // namespace corvane
