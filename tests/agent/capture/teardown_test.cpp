#include <gtest/gtest.h>

#include "tests/support/sim_agent.hpp"

namespace corvane {
namespace teardown_test {
namespace {

using platform::sim::Call;
using testing::SimAgent;

constexpr const char* kName = "0B7A59A1-3C2D-4E5F-8A9B-0C1D2E3F4A5B";

class Teardown : public ::testing::Test {
 protected:
  SimAgent agent;
};

TEST_F(Teardown, ANamedChannelThatNeverStreamedStillReportsChannelStopped) {
  auto channel = agent.makeChannel(kName);
  channel->stop();
  ASSERT_TRUE(agent.runUntil([&] { return !agent.output.packets().empty(); }));
  agent.runFor(std::chrono::milliseconds(10));
  auto packets = agent.output.packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], (nlohmann::json{{"type", "channelStopped"}, {"channel", kName}}));
  EXPECT_TRUE(channel->stopping);
  EXPECT_EQ(agent.application.terminateRequests, 0);
}

TEST_F(Teardown, StopsTheStreamFirstAndReportsOnceItHasStopped) {
  agent.useTwoDisplays();
  auto channel = agent.makeChannel(kName);
  ASSERT_TRUE(agent.startSession(channel, true, false));
  auto stream = agent.screenCapture.lastStream();
  ASSERT_TRUE(stream->running());
  channel->heldKeys = {56, 0};
  channel->heldButtons = {0};

  agent.screenCapture.hold(Call::stopCapture);
  channel->stop();
  EXPECT_TRUE(channel->stopping);
  EXPECT_FALSE(channel->controlAllowed);
  EXPECT_TRUE(channel->heldKeys.empty());
  EXPECT_TRUE(channel->heldButtons.empty());
  ASSERT_TRUE(agent.runUntil([&] { return agent.screenCapture.waiting(Call::stopCapture) == 1; }));
  EXPECT_EQ(channel->capture, nullptr);
  EXPECT_TRUE(agent.output.packets("channelStopped").empty());

  // A failed stop is swallowed: the report follows all the same.
  agent.screenCapture.release(Call::stopCapture, platform::Failure{platform::kStreamErrorDomain, -3808, "x"});
  ASSERT_TRUE(agent.runUntil([&] { return !agent.output.packets("channelStopped").empty(); }));
  EXPECT_TRUE(agent.output.packets("error").empty());
}

TEST_F(Teardown, TheUnnamedChannelEndsTheApplicationInsteadOfReporting) {
  agent.useTwoDisplays();
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel));
  agent.output.clear();
  channel->stop();
  ASSERT_TRUE(agent.runUntil([&] { return agent.application.terminateRequests == 1; }));
  EXPECT_FALSE(agent.screenCapture.lastStream()->running());
  EXPECT_TRUE(agent.output.packets().empty());
}

TEST_F(Teardown, AStreamWhoseStartWasInFlightAtTheStopIsStoppedAfterwards) {
  agent.useTwoDisplays();
  agent.screenCapture.hold(Call::startCapture);
  auto channel = agent.makeChannel(kName);
  agent.spawn(channel, [](Capture& c) { return c.start(false, false); });
  ASSERT_TRUE(agent.runUntil([&] { return agent.screenCapture.waiting(Call::startCapture) == 1; }));
  ASSERT_NE(channel->capture, nullptr);

  channel->stop();
  ASSERT_TRUE(agent.runUntil([&] { return !agent.output.packets("channelStopped").empty(); }));
  // The start answers only after the teardown asked the stream to stop.
  agent.screenCapture.release(Call::startCapture);
  ASSERT_TRUE(agent.runUntil([&] { return !channel->switching; }));
  agent.runFor(std::chrono::milliseconds(10));
  EXPECT_EQ(agent.screenCapture.runningStreams(), 0);
  EXPECT_EQ(agent.screenCapture.lastStream()->stopCalls(), 2);
}

TEST_F(Teardown, AStopDuringTheSetUpKeepsANewStreamFromBeingMade) {
  agent.useTwoDisplays();
  auto channel = agent.makeChannel(kName);
  ASSERT_TRUE(agent.startSession(channel));
  agent.screenCapture.hold(Call::shareableContent);
  agent.spawn(channel, [](Capture& c) { return c.select(1); });
  ASSERT_TRUE(agent.runUntil([&] { return agent.screenCapture.waiting(Call::shareableContent) == 1; }));

  channel->stop();
  ASSERT_TRUE(agent.runUntil([&] { return !agent.output.packets("channelStopped").empty(); }));
  agent.screenCapture.release(Call::shareableContent);
  ASSERT_TRUE(agent.runUntil([&] { return !channel->switching; }));
  EXPECT_EQ(agent.screenCapture.streams().size(), 1u);
  EXPECT_EQ(agent.screenCapture.runningStreams(), 0);
  EXPECT_TRUE(agent.output.packets("error").empty());
}

TEST_F(Teardown, AStoppedChannelStaysStoppingAndIgnoresANewStart) {
  agent.useTwoDisplays();
  auto channel = agent.makeChannel(kName);
  channel->stop();
  ASSERT_TRUE(agent.runUntil([&] { return !agent.output.packets("channelStopped").empty(); }));
  agent.spawn(channel, [](Capture& c) { return c.start(false, false); });
  agent.runFor(std::chrono::milliseconds(20));
  EXPECT_TRUE(channel->stopping);
  EXPECT_EQ(agent.screenCapture.streams().size(), 0u);
  EXPECT_EQ(agent.screenCapture.runningStreams(), 0);
}

// The host may give the name to a new channel once "channelStopped" came, so
// a set-up still under way at the stop writes nothing after it: neither the
// catalogue a start was waiting for nor the failure a set-up ran into.
TEST_F(Teardown, NothingOfTheChannelFollowsItsChannelStopped) {
  agent.useTwoDisplays();
  auto starting = agent.makeChannel(kName);
  agent.screenCapture.hold(Call::shareableContent);
  agent.spawn(starting, [](Capture& c) { return c.start(false, false); });
  ASSERT_TRUE(agent.runUntil([&] { return agent.screenCapture.waiting(Call::shareableContent) == 1; }));
  starting->stop();
  ASSERT_TRUE(agent.runUntil([&] { return !agent.output.packets("channelStopped").empty(); }));
  agent.screenCapture.answerAtOnce(Call::shareableContent);
  ASSERT_TRUE(agent.screenCapture.release(Call::shareableContent));
  ASSERT_TRUE(agent.runUntil([&] { return !starting->switching; }));

  auto switching = agent.makeChannel("1C8B6A2D-4E3F-4A5B-9C8D-7E6F5A4B3C2D");
  ASSERT_TRUE(agent.startSession(switching));
  agent.screenCapture.hold(Call::stopCapture);
  agent.spawn(switching, [](Capture& c) { return c.select(1); });
  ASSERT_TRUE(agent.runUntil([&] { return agent.screenCapture.waiting(Call::stopCapture) == 1; }));
  switching->stop();
  // The old stream's stop fails, and the set-up would report it.
  agent.screenCapture.release(Call::stopCapture, platform::Failure{platform::kStreamErrorDomain, -3808, "x"});
  ASSERT_TRUE(agent.runUntil([&] { return agent.output.packets("channelStopped").size() == 2 && !switching->switching; }));
  agent.runFor(std::chrono::milliseconds(10));

  for (const char* name : {kName, "1C8B6A2D-4E3F-4A5B-9C8D-7E6F5A4B3C2D"}) {
    bool stopped = false;
    for (const auto& packet : agent.output.packets()) {
      if (packet.value("channel", "") != name) continue;
      EXPECT_FALSE(stopped) << "after channelStopped: " << packet;
      stopped = stopped || packet["type"] == "channelStopped";
    }
    EXPECT_TRUE(stopped) << name;
  }
}

}  // namespace
}  // namespace teardown_test
}  // namespace corvane
