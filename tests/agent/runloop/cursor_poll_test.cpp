// The cursor poll rests on a desktop that tells of pointer moves, and only
// while a poll could find nothing new; what the stream is asked to draw stays
// what the 100 ms poll would have asked.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/sim/desktop_sim.hpp"
#include "tests/agent/runloop/run_loop_fixture.hpp"

namespace corvane {
namespace cursor_poll_test {
namespace {

using platform::Failure;
using platform::sim::Call;

constexpr std::uint64_t kMs = 1'000'000;

// The single channel streaming display 1, the pointer on it, the poll started.
class CursorPoll : public RunLoopTest {
 protected:
  void start(bool reportsPointerChanges) {
    agent.useTwoDisplays();
    agent.desktop.reportsPointerChanges = reportsPointerChanges;
    agent.desktop.setPointer(platform::Point{100, 100});
    makeLoop(false);
    loop->watchScreenChanges();
    primary = startStreaming(kPrimaryChannel);
    ASSERT_TRUE(primary);
    loop->startCursorPoll();
  }

  int updatesAsked() const { return agent.screenCapture.calls(Call::updateConfiguration); }
  bool streamShowsCursor() const { return primary->streamConfiguration->showsCursor; }
  // The poll's ticks are real timers; a test waits for the one it caused.
  bool waitForPoll(const std::function<bool()>& done) { return agent.runUntil(done); }
  void movePointer(double x, double y) {
    agent.desktop.setPointer(platform::Point{x, y});
    agent.desktop.pointerChanged();
    agent.runReady();
  }

  std::shared_ptr<Capture> primary;
};

class CursorPollRest : public CursorPoll, public ::testing::WithParamInterface<bool> {};

TEST_P(CursorPollRest, RestsWhenSettledOnlyWhereTheDesktopTellsOfPointerMoves) {
  const bool reports = GetParam();
  start(reports);
  EXPECT_EQ(agent.desktop.pointerSubscribers(), reports ? 1 : 0);
  loop->pollCursor();
  EXPECT_TRUE(primary->cursorSettled());
  EXPECT_EQ(loop->cursorPollRunning(), !reports);
  loop.reset();
  EXPECT_EQ(agent.desktop.pointerSubscribers(), 0);
}

INSTANTIATE_TEST_SUITE_P(Desktops, CursorPollRest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ReportsMoves" : "PolledPointer"; });

TEST_F(CursorPoll, APointerMoveACommandOrAScreenChangeWakesTheRestingPoll) {
  start(true);
  const std::pair<const char*, std::function<void()>> wakes[] = {
      {"a pointer move", [&] { movePointer(120, 100); }},
      {"a command", [&] { send({{"type", "cursorMode"}, {"mode", "show"}}); }},
      {"a screen change",
       [&] {
         agent.desktop.screensChanged();
         agent.runReady();
       }},
  };
  for (const auto& [why, wake] : wakes) {
    SCOPED_TRACE(why);
    loop->pollCursor();
    ASSERT_FALSE(loop->cursorPollRunning());
    const int reads = agent.desktop.pointerReads();
    agent.runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(agent.desktop.pointerReads(), reads);  // resting: nothing polls
    wake();
    // The woken poll runs at once and, finding nothing to wait for, rests.
    EXPECT_TRUE(waitForPoll([&] { return agent.desktop.pointerReads() > reads && !loop->cursorPollRunning(); }));
  }
}

TEST_F(CursorPoll, MovementModeHidesOnTimeThenShowsOnTheNextMoveAsThePollWould) {
  start(true);
  send({{"type", "cursorMode"}, {"mode", "movement"}});
  loop->pollCursor();
  // Shown since the first sighting; it hides by time alone, so the poll runs.
  EXPECT_TRUE(streamShowsCursor());
  EXPECT_TRUE(loop->cursorPollRunning());

  agent.clock.advance(1500 * kMs);
  loop->pollCursor();
  agent.runReady();  // the update's completion
  EXPECT_EQ(updatesAsked(), 1);
  EXPECT_FALSE(streamShowsCursor());
  loop->pollCursor();
  EXPECT_FALSE(loop->cursorPollRunning());

  // Still for a minute: nothing polls, nothing is asked.
  agent.clock.advance(60'000 * kMs);
  agent.runFor(std::chrono::milliseconds(20));
  EXPECT_EQ(updatesAsked(), 1);

  movePointer(300, 200);
  EXPECT_TRUE(waitForPoll([&] { return updatesAsked() == 2; }));
  agent.runReady();
  EXPECT_TRUE(streamShowsCursor());
  EXPECT_TRUE(loop->cursorPollRunning());  // it will hide again once still
}

TEST_F(CursorPoll, AStreamSetUpAgainWithoutACommandGetsTheCursorItsModeWants) {
  start(true);
  send({{"type", "cursorMode"}, {"mode", "movement"}});
  loop->pollCursor();
  agent.clock.advance(1500 * kMs);
  loop->pollCursor();
  agent.runReady();
  ASSERT_FALSE(streamShowsCursor());
  loop->pollCursor();
  ASSERT_FALSE(loop->cursorPollRunning());

  // An interrupted stream comes back on its own: no command, no pointer move
  // and no screen change wakes the poll, and the new stream is built to draw
  // the cursor, as "movement" does until the pointer has been still a while.
  auto old = primary->capture;
  agent.screenCapture.lastStream()->fail({platform::kStreamErrorDomain, -3805, "interrupted"});
  ASSERT_TRUE(agent.runUntil([&] { return primary->capture && primary->capture != old && !primary->switching; }));
  EXPECT_TRUE(waitForPoll([&] { return !streamShowsCursor() && !primary->updatingCursor; }))
      << "the still pointer stays drawn in the recovered stream";
  EXPECT_EQ(agent.screenCapture.lastStream()->configurationUpdates().size(), 1u);
  EXPECT_TRUE(waitForPoll([&] { return !loop->cursorPollRunning(); }));
}

// Each state in which a poll may still change something keeps the poll going.
struct Unsettled {
  const char* name;
  std::function<void(Capture&, testing::SimAgent&)> arrange;
};

TEST_F(CursorPoll, KeepsPollingWhileAPollCouldStillChangeSomething) {
  const Failure failure{"SCStreamErrorDomain", -3802, "The stream could not be updated."};
  const Unsettled cases[] = {
      {"no stream yet", [](Capture& c, testing::SimAgent&) { c.capture.reset(); }},
      {"a set-up under way", [](Capture& c, testing::SimAgent&) { c.switching = true; }},
      {"an update in flight",
       [](Capture& c, testing::SimAgent& a) {
         a.screenCapture.hold(Call::updateConfiguration);
         c.cursorMode = "hide";
       }},
      {"a failed update waiting for its retry",
       [failure](Capture& c, testing::SimAgent& a) {
         a.screenCapture.failNext(Call::updateConfiguration, failure);
         c.cursorMode = "hide";
       }},
  };
  start(true);
  for (const auto& unsettled : cases) {
    SCOPED_TRACE(unsettled.name);
    auto kept = primary->capture;
    const auto mode = primary->cursorMode;
    unsettled.arrange(*primary, agent);
    loop->pollCursor();
    agent.runReady();
    loop->pollCursor();
    EXPECT_FALSE(primary->cursorSettled());
    EXPECT_TRUE(loop->cursorPollRunning());
    // Back to a settled stream for the next case.
    agent.screenCapture.answerAtOnce(Call::updateConfiguration);
    while (agent.screenCapture.release(Call::updateConfiguration)) {
    }
    agent.runReady();
    primary->capture = kept;
    primary->switching = false;
    primary->cursorMode = mode;
    primary->cursorRetryAt = 0;
    loop->pollCursor();
    agent.runReady();
    loop->pollCursor();
    ASSERT_TRUE(primary->cursorSettled());
    ASSERT_FALSE(loop->cursorPollRunning());
  }
}

}  // namespace
}  // namespace cursor_poll_test
}  // namespace corvane
