// Channels whose platform completions and stop callbacks arrive on another
// thread, as the real service delivers them, with frames encoded on the
// worker pool meanwhile. Run under ThreadSanitizer as well.

#include <gtest/gtest.h>

#include "tests/support/sim_agent.hpp"

namespace corvane {
namespace {

using platform::sim::SimScreenCapture;
using testing::SimAgent;

class CaptureConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    agent.useTwoDisplays();
    agent.screenCapture.setCompletionsOnOwnThread(true);
  }
  SimAgent agent;
};

TEST_F(CaptureConcurrency, SessionsStartSwitchAndStopWithCompletionsFromAnotherThread) {
  auto first = agent.makeChannel("E0000000-0000-0000-0000-000000000001");
  auto second = agent.makeChannel("E0000000-0000-0000-0000-000000000002");
  ASSERT_TRUE(agent.startSession(first));
  ASSERT_TRUE(agent.startSession(second));

  // Frames of both channels are encoded in parallel while the first one
  // switches display.
  auto picture = SimScreenCapture::solidFrame(320, 180, 10, 20, 30);
  auto streams = agent.screenCapture.streams();
  std::thread feeder([&] {
    for (int i = 0; i < 20; ++i) {
      for (const auto& stream : streams) stream->deliver(picture);
    }
  });
  agent.spawn(first, [](Capture& c) { return c.select(1); });
  ASSERT_TRUE(agent.runUntil([&] { return agent.screenCapture.streams().size() == 3 && !first->switching; }));
  feeder.join();
  SimAgent::drain(first->queue);
  SimAgent::drain(second->queue);

  // Every line is whole, and the second channel lost no frame.
  std::size_t secondFrames = 0;
  for (const auto& packet : agent.output.packets("frame")) {
    if (packet["channel"] == "E0000000-0000-0000-0000-000000000002") ++secondFrames;
  }
  EXPECT_EQ(secondFrames, 20u);

  first->stop();
  second->stop();
  ASSERT_TRUE(agent.runUntil([&] { return agent.output.packets("channelStopped").size() == 2; }));
  EXPECT_EQ(agent.screenCapture.runningStreams(), 0);
}

TEST_F(CaptureConcurrency, AnInterruptionReportedFromAnotherThreadIsRecoveredOnTheMainLoop) {
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel));
  auto stream = agent.screenCapture.lastStream();
  std::thread platformThread([&] { stream->fail({platform::kStreamErrorDomain, -3805, "interrupted"}); });
  platformThread.join();
  ASSERT_TRUE(agent.runUntil([&] { return agent.screenCapture.streams().size() == 2 && !channel->switching; }));
  EXPECT_TRUE(agent.screenCapture.lastStream()->running());
  EXPECT_EQ(channel->interruptionRecoveries, 1);
  EXPECT_TRUE(agent.output.packets("error").empty());
}

TEST_F(CaptureConcurrency, AQualityWrittenOnTheMainLoopReachesFramesBeingEncoded) {
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel));
  auto stream = agent.screenCapture.lastStream();
  auto picture = SimScreenCapture::solidFrame(64, 64, 1, 2, 3);
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    for (int i = 0; i < 50; ++i) stream->deliver(picture);
    done = true;
  });
  const char* presets[] = {"quality", "performance", "balanced"};
  for (int i = 0; !done; ++i) channel->pictureQuality = presets[i % 3];
  feeder.join();
  SimAgent::drain(channel->queue);
  EXPECT_EQ(agent.output.packets("frame").size(), 50u);
}

}  // namespace
}  // namespace corvane
