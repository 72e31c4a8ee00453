#include <gtest/gtest.h>

#include "agent/cursor.hpp"
#include "tests/support/sim_agent.hpp"

namespace corvane {
namespace {

using platform::Failure;
using platform::sim::Call;
using testing::SimAgent;

constexpr std::uint64_t kMs = 1'000'000;

// A streaming channel on display 1 with the pointer resting on it; update
// completions answer at once on the calling thread unless a test holds them.
class RefreshCursor : public ::testing::Test {
 protected:
  void SetUp() override {
    agent.useTwoDisplays();
    agent.desktop.setPointer(platform::Point{100, 100});
    channel = agent.makeChannel();
    ASSERT_TRUE(agent.startSession(channel));
    stream = agent.screenCapture.lastStream();
    agent.output.clear();
  }

  // One cursor poll, then whatever completion it caused reaches the main loop.
  void poll() {
    channel->refreshCursor();
    agent.runReady();
  }
  int updatesAsked() const { return agent.screenCapture.calls(Call::updateConfiguration); }
  bool streamShowsCursor() const { return stream->configuration().showsCursor; }
  std::size_t warnings() const { return agent.output.packets("warning").size(); }

  SimAgent agent;
  std::shared_ptr<Capture> channel;
  std::shared_ptr<platform::sim::SimStream> stream;
};

TEST_F(RefreshCursor, MovementModeHidesAtTheFirstPollOneAndAHalfSecondsAfterTheLastMovementAndShowsOnMovement) {
  channel->cursorMode = "movement";
  poll();  // the first sighting counts as movement
  EXPECT_EQ(updatesAsked(), 0);

  agent.clock.advance(1499 * kMs);
  poll();
  EXPECT_EQ(updatesAsked(), 0);
  EXPECT_TRUE(streamShowsCursor());

  agent.clock.advance(1 * kMs);
  poll();
  EXPECT_EQ(updatesAsked(), 1);
  EXPECT_FALSE(streamShowsCursor());
  EXPECT_FALSE(channel->updatingCursor);

  agent.clock.advance(10'000 * kMs);
  poll();
  EXPECT_EQ(updatesAsked(), 1);

  agent.desktop.setPointer(platform::Point{101, 100});
  poll();
  EXPECT_EQ(updatesAsked(), 2);
  EXPECT_TRUE(streamShowsCursor());
  EXPECT_EQ(channel->cursorMovedAt, agent.clock.nowNanoseconds());
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(RefreshCursor, APointerBackWhereTheLastPollSawItHasNotMoved) {
  channel->cursorMode = "movement";
  poll();
  const auto seenAt = channel->cursorMovedAt;
  agent.clock.advance(1000 * kMs);
  agent.desktop.setPointer(platform::Point{700, 500});
  agent.desktop.setPointer(platform::Point{100, 100});
  poll();
  EXPECT_EQ(channel->cursorMovedAt, seenAt);
  agent.clock.advance(500 * kMs);
  poll();
  EXPECT_FALSE(streamShowsCursor());
}

TEST_F(RefreshCursor, WithoutAPointerLocationMovementIsNotTrackedButTheModeStillApplies) {
  agent.desktop.setPointer(std::nullopt);
  const auto created = channel->cursorMovedAt;
  channel->cursorMode = "movement";
  agent.clock.advance(2000 * kMs);
  poll();
  EXPECT_EQ(channel->cursorMovedAt, created);
  EXPECT_FALSE(channel->previousCursor);
  EXPECT_FALSE(streamShowsCursor());
}

TEST_F(RefreshCursor, AsksOnlyWhenTheWantedVisibilityDiffersFromTheStream) {
  for (int i = 0; i < 3; ++i) poll();  // "show" with the cursor already shown
  EXPECT_EQ(updatesAsked(), 0);

  channel->cursorMode = "hide";
  for (int i = 0; i < 3; ++i) poll();
  EXPECT_EQ(updatesAsked(), 1);
  EXPECT_FALSE(streamShowsCursor());

  channel->cursorMode = "sideways";  // counts as "hide"
  poll();
  EXPECT_EQ(updatesAsked(), 1);
}

TEST_F(RefreshCursor, QuickModeChangesWaitForTheUpdateInFlight) {
  agent.screenCapture.hold(Call::updateConfiguration);
  channel->cursorMode = "hide";
  poll();
  channel->cursorMode = "show";
  poll();
  channel->cursorMode = "hide";
  poll();
  EXPECT_EQ(updatesAsked(), 1);
  EXPECT_TRUE(channel->updatingCursor);

  channel->cursorMode = "show";
  poll();
  ASSERT_TRUE(agent.screenCapture.release(Call::updateConfiguration));
  agent.runReady();
  EXPECT_FALSE(channel->updatingCursor);
  EXPECT_FALSE(streamShowsCursor());
  EXPECT_EQ(updatesAsked(), 1);

  // The next poll brings the stream in line with the mode asked for meanwhile.
  agent.screenCapture.answerAtOnce(Call::updateConfiguration);
  poll();
  EXPECT_EQ(updatesAsked(), 2);
  EXPECT_TRUE(streamShowsCursor());
}

TEST_F(RefreshCursor, AFailedUpdateWarnsOnceAndPausesFiveSecondsPerAttempt) {
  const Failure failure{"SCStreamErrorDomain", -3802, "The stream could not be updated."};
  agent.screenCapture.failNext(Call::updateConfiguration, failure);
  channel->cursorMode = "hide";
  poll();
  EXPECT_EQ(updatesAsked(), 1);
  ASSERT_EQ(warnings(), 1u);
  EXPECT_EQ(agent.output.packets("warning")[0],
            (nlohmann::json{{"type", "warning"}, {"message", "Could not update cursor visibility."}}));
  EXPECT_TRUE(channel->streamConfiguration->showsCursor);  // put back: the stream still draws it
  EXPECT_EQ(channel->cursorRetryAt, agent.clock.nowNanoseconds() + 5000 * kMs);

  agent.screenCapture.failNext(Call::updateConfiguration, failure);
  for (int i = 0; i < 49; ++i) {
    agent.clock.advance(100 * kMs);
    poll();
  }
  EXPECT_EQ(updatesAsked(), 1);
  EXPECT_EQ(warnings(), 1u);

  agent.clock.advance(100 * kMs);  // 5 s after the failure
  poll();
  EXPECT_EQ(updatesAsked(), 2);
  EXPECT_EQ(warnings(), 2u);

  agent.clock.advance(5000 * kMs);
  poll();
  EXPECT_EQ(updatesAsked(), 3);
  EXPECT_EQ(warnings(), 2u);
  EXPECT_FALSE(streamShowsCursor());
}

TEST_F(RefreshCursor, AFailureForAStreamThatWasStoppedMeanwhileWritesNothing) {
  agent.screenCapture.hold(Call::updateConfiguration);
  channel->cursorMode = "hide";
  poll();
  channel->stop();
  ASSERT_TRUE(agent.runUntil([&] { return !channel->capture; }));
  ASSERT_TRUE(agent.screenCapture.release(Call::updateConfiguration, Failure{"SCStreamErrorDomain", -3802, "no"}));
  agent.runReady();
  EXPECT_FALSE(channel->updatingCursor);
  EXPECT_EQ(channel->cursorRetryAt, 0u);
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(RefreshCursor, AFailureForAStreamReplacedMeanwhileWritesNothing) {
  agent.screenCapture.hold(Call::updateConfiguration);
  channel->cursorMode = "hide";
  poll();
  agent.spawn(channel, [](Capture& c) { return c.select(1); });
  ASSERT_TRUE(agent.runUntil([&] { return agent.screenCapture.lastStream() != stream && !channel->switching; }));
  ASSERT_TRUE(agent.screenCapture.release(Call::updateConfiguration, Failure{"SCStreamErrorDomain", -3802, "no"}));
  agent.runReady();
  EXPECT_FALSE(channel->updatingCursor);
  EXPECT_EQ(channel->cursorRetryAt, 0u);
  EXPECT_EQ(warnings(), 0u);
  // The new stream took the mode when it was made, so nothing is left to do.
  EXPECT_FALSE(agent.screenCapture.lastStream()->configuration().showsCursor);
  agent.screenCapture.answerAtOnce(Call::updateConfiguration);
  poll();
  EXPECT_EQ(updatesAsked(), 1);
}

class RefreshCursorConcurrency : public RefreshCursor {};

TEST_F(RefreshCursorConcurrency, AFailureArrivingOnAnotherThreadIsHandledOnTheMainLoop) {
  agent.screenCapture.setCompletionsOnOwnThread(true);
  agent.screenCapture.failNext(Call::updateConfiguration, Failure{"SCStreamErrorDomain", -3802, "no"});
  channel->cursorMode = "hide";
  channel->refreshCursor();
  ASSERT_TRUE(agent.runUntil([&] { return !channel->updatingCursor; }));
  EXPECT_EQ(warnings(), 1u);
}

TEST_F(RefreshCursor, AsksNothingWithoutAStreamDuringASetUpOrWhileStopping) {
  channel->cursorMode = "hide";
  const int reads = agent.desktop.pointerReads();

  channel->switching = true;
  poll();
  channel->switching = false;
  auto idle = agent.makeChannel("0B7A59A1-3C2D-4E5F-8A9B-0C1D2E3F4A5B");
  idle->cursorMode = "hide";
  idle->refreshCursor();
  EXPECT_EQ(agent.desktop.pointerReads(), reads);  // not even movement is tracked

  channel->stopping = true;
  poll();
  EXPECT_EQ(updatesAsked(), 0);
}

}  // namespace
}  // namespace corvane
