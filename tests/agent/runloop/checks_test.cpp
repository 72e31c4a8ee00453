#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "platform/sim/desktop_sim.hpp"
#include "agent/runloop/heartbeat_arrivals.hpp"
#include "tests/agent/runloop/run_loop_fixture.hpp"

namespace corvane {
namespace {

constexpr std::uint64_t kFourSeconds = 4'000'000'000;

// A heartbeat for `channel` read by the reader thread, which notes its
// arrival; the main loop is not run, as when a burst of input is ahead of it.
void readHeartbeat(RunLoop& loop, const char* channel) {
  std::string input = "{\"type\":\"heartbeat\",\"channel\":\"" + std::string(channel) + "\"}\n";
  std::thread reader = loop.startReader([input, at = std::size_t{0}](char* buffer, std::size_t size) mutable {
    const std::size_t n = std::min(size, input.size() - at);
    std::memcpy(buffer, input.data() + at, n);
    at += n;
    return static_cast<ssize_t>(n);
  });
  reader.join();
}

class HeartbeatCheck : public RunLoopTest {};

TEST_F(HeartbeatCheck, KeepsAChannelExactlyFourSecondsSilentAndStopsOneANanosecondOlder) {
  makeLoop(true);
  sendTo(kChannelA, {{"type", "start"}});
  sendTo(kChannelB, {{"type", "start"}});
  agent.clock.advance(1);
  sendTo(kChannelB, {{"type", "heartbeat"}});  // B is one nanosecond younger
  auto a = channel(kChannelA);

  agent.clock.advance(kFourSeconds - 1);
  loop->checkHeartbeats();
  EXPECT_EQ(loop->captures.size(), 2u);
  EXPECT_FALSE(a->stopping);

  agent.clock.advance(1);
  loop->checkHeartbeats();
  EXPECT_FALSE(channel(kChannelA));
  EXPECT_TRUE(a->stopping);
  EXPECT_TRUE(channel(kChannelB));
  ASSERT_TRUE(agent.runUntil([&] { return count("channelStopped") == 1; }));
  EXPECT_EQ(agent.output.packets("channelStopped")[0]["channel"], kChannelA);
  EXPECT_TRUE(exits.empty()) << "multi-capture mode lives on";
}

TEST_F(HeartbeatCheck, MeasuresAFreshChannelsSilenceFromItsCreation) {
  makeLoop(true);
  agent.clock.advance(10 * kFourSeconds);
  sendTo(kChannelA, {{"type", "start"}});
  agent.clock.advance(kFourSeconds);
  loop->checkHeartbeats();
  EXPECT_TRUE(channel(kChannelA));
}

TEST_F(HeartbeatCheck, InSingleCaptureEndsTheProcessWithOneAtOnce) {
  makeLoop(false);
  auto primary = channel(kPrimaryChannel);
  agent.clock.advance(kFourSeconds);
  loop->checkHeartbeats();
  EXPECT_TRUE(exits.empty());

  agent.clock.advance(1);
  loop->checkHeartbeats();
  EXPECT_EQ(exits, std::vector<int>{1});
  EXPECT_TRUE(primary->stopping);
  EXPECT_TRUE(loop->captures.empty());
}

TEST_F(HeartbeatCheck, AHeartbeatStillWaitingBehindOtherCommandsCountsFromItsArrival) {
  makeLoop(true);
  sendTo(kChannelA, {{"type", "start"}});
  agent.clock.advance(kFourSeconds);
  readHeartbeat(*loop, kChannelA);
  auto a = channel(kChannelA);

  agent.clock.advance(kFourSeconds);
  loop->checkHeartbeats();
  EXPECT_TRUE(channel(kChannelA));
  EXPECT_FALSE(a->stopping);

  agent.clock.advance(1);
  loop->checkHeartbeats();
  EXPECT_FALSE(channel(kChannelA));
  EXPECT_TRUE(a->stopping);
}

TEST(HeartbeatArrivals, KeepsTheLatestPerChannelAndForgetsNamesBeyondItsLimit) {
  HeartbeatArrivals arrivals;
  arrivals.note("a", 5);
  arrivals.note("a", 3);  // an older stamp never moves it back
  EXPECT_EQ(arrivals.latest("a"), 5u);
  EXPECT_FALSE(arrivals.latest("b"));
  for (std::size_t i = 1; i < HeartbeatArrivals::kMaxNames; ++i) arrivals.note(std::to_string(i) + "n", i);
  EXPECT_EQ(arrivals.latest("a"), 5u);
  arrivals.note("one too many", 1);
  EXPECT_FALSE(arrivals.latest("a"));
  EXPECT_EQ(arrivals.latest("one too many"), 1u);
}

TEST_F(HeartbeatCheck, AHeartbeatStampedAfterTheClockWasReadIsNotOld) {
  makeLoop(false);
  channel(kPrimaryChannel)->lastHeartbeat = agent.clock.nowNanoseconds() + 5;
  loop->checkHeartbeats();
  EXPECT_TRUE(exits.empty());
  EXPECT_EQ(loop->captures.size(), 1u);
}

class ScreenChangeCheck : public RunLoopTest {
 protected:
  // Gives the channel one overlay window, as an advanced command would.
  void showOverlay(Capture& shown) { shown.privacyWindows.push_back(std::make_unique<platform::sim::SimOverlayWindow>(77)); }
};

TEST_F(ScreenChangeCheck, WithoutOverlaysWritesNothingAndStopsNothing) {
  makeLoop(true);
  loop->watchScreenChanges();
  agent.useTwoDisplays();
  startStreaming(kChannelA);
  agent.output.clear();
  agent.desktop.screensChanged();
  agent.runFor(std::chrono::milliseconds(20));
  EXPECT_FALSE(channel(kChannelA)->stopping);
  EXPECT_TRUE(agent.output.lines().empty());
}

TEST_F(ScreenChangeCheck, StopsAChannelShowingOverlaysWhichThenIgnoresCommandsUntilItsHeartbeatRunsOut) {
  makeLoop(true);
  loop->watchScreenChanges();
  agent.useTwoDisplays();
  auto shown = startStreaming(kChannelA);
  startStreaming(kChannelB);
  agent.output.clear();
  showOverlay(*shown);

  agent.desktop.screensChanged();
  ASSERT_TRUE(agent.runUntil([&] { return count("channelStopped") == 1; }));
  const auto errors = agent.output.packets("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (Packet{{"type", "error"},
                               {"message", "The display selection expired. Select a display again."},
                               {"channel", kChannelA}}));
  EXPECT_TRUE(shown->stopping);
  EXPECT_FALSE(channel(kChannelB)->stopping);
  EXPECT_EQ(channel(kChannelA), shown) << "the channel stays in the table";

  // Neither "stop" nor "heartbeat" nor "start" reaches it; the name stays taken.
  agent.clock.advance(kFourSeconds);
  sendTo(kChannelA, {{"type", "heartbeat"}});
  sendTo(kChannelA, {{"type", "stop"}});
  sendTo(kChannelA, {{"type", "start"}});
  sendTo(kChannelB, {{"type", "heartbeat"}});
  agent.runFor(std::chrono::milliseconds(20));
  EXPECT_EQ(channel(kChannelA), shown);
  EXPECT_EQ(count("channelStopped"), 1u);

  // The heartbeat check removes it and stops it a second time.
  agent.clock.advance(1);
  loop->checkHeartbeats();
  EXPECT_FALSE(channel(kChannelA));
  EXPECT_TRUE(channel(kChannelB));
  ASSERT_TRUE(agent.runUntil([&] { return count("channelStopped") == 2; }));
  for (const auto& stopped : agent.output.packets("channelStopped")) EXPECT_EQ(stopped["channel"], kChannelA);
}

TEST_F(ScreenChangeCheck, HeartbeatsTheReaderSawForAStoppingChannelDoNotKeepItInTheTable) {
  makeLoop(true);
  loop->watchScreenChanges();
  agent.useTwoDisplays();
  auto shown = startStreaming(kChannelA);
  showOverlay(*shown);
  agent.desktop.screensChanged();
  ASSERT_TRUE(agent.runUntil([&] { return count("channelStopped") == 1; }));

  // The host goes on sending the name's heartbeats, as for a channel it
  // means to start again.
  agent.clock.advance(kFourSeconds);
  readHeartbeat(*loop, kChannelA);
  agent.clock.advance(1);
  loop->checkHeartbeats();
  EXPECT_FALSE(channel(kChannelA)) << "a heartbeat the channel drops kept it";
  EXPECT_TRUE(shown->stopping);
}

TEST_F(ScreenChangeCheck, SetsUpAgainTheStreamOfADisplayWhoseSizeChanged) {
  makeLoop(true);
  loop->watchScreenChanges();
  agent.useTwoDisplays();
  auto a = startStreaming(kChannelA);
  auto first = agent.screenCapture.lastStream();
  agent.output.clear();

  agent.screenCapture.setDisplays({{1, 1920, 1200}, {2, 1920, 1080}});
  agent.screenCapture.setDisplayBounds(1, {0, 0, 1920, 1200});
  agent.desktop.screensChanged();
  ASSERT_TRUE(agent.runUntil([&] { return agent.screenCapture.lastStream() != first && !a->switching; }));
  EXPECT_FALSE(first->running());
  EXPECT_EQ(agent.screenCapture.lastStream()->configuration().width, 1600);
  EXPECT_EQ(agent.screenCapture.lastStream()->configuration().height, 1000);
  ASSERT_EQ(agent.output.packets().size(), 1u);
  const auto monitors = agent.output.packets("monitors");
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0]["channel"], kChannelA);
  EXPECT_EQ(monitors[0]["monitors"][0]["height"], 1200);
  EXPECT_EQ(a->frameBounds(), (platform::Rect{0, 0, 1920, 1200}));
}

TEST_F(ScreenChangeCheck, AnEndedLoopIsNoLongerTold) {
  makeLoop(true);
  loop->watchScreenChanges();
  EXPECT_EQ(agent.desktop.subscribers(), 1);
  loop.reset();
  EXPECT_EQ(agent.desktop.subscribers(), 0);
}

TEST_F(ScreenChangeCheck, InSingleCaptureEndsTheApplicationThroughTheChannelsStop) {
  makeLoop(false);
  loop->watchScreenChanges();
  showOverlay(*channel(kPrimaryChannel));
  agent.desktop.screensChanged();
  ASSERT_TRUE(agent.runUntil([&] { return agent.application.terminateRequests == 1; }));
  EXPECT_EQ(agent.output.types(), std::vector<std::string>{"error"});
  EXPECT_EQ(agent.output.packets("error")[0].count("channel"), 0u);
}

struct ReconcileCase {
  const char* name;
  Packet privacy;  // null: member missing
  Packet input;
  bool windowsKept;
  bool blockingKept;
};

class AdvancedReconcile : public RunLoopTest, public ::testing::WithParamInterface<ReconcileCase> {};

TEST_P(AdvancedReconcile, DropsWhatTheHostNoLongerWants) {
  makeLoop(false);
  auto primary = channel(kPrimaryChannel);
  std::vector<std::shared_ptr<platform::sim::OverlayRecord>> records;
  for (int i = 0; i < 2; ++i) {
    records.push_back(std::make_shared<platform::sim::OverlayRecord>());
    primary->privacyWindows.push_back(std::make_unique<platform::sim::SimOverlayWindow>(records.back()));
  }
  primary->blockLocalInput = true;

  Packet command = {{"type", "advancedReconcile"}};
  if (!GetParam().privacy.is_null()) command["privacy"] = GetParam().privacy;
  if (!GetParam().input.is_null()) command["input"] = GetParam().input;
  send(command);

  EXPECT_EQ(primary->privacyWindows.size(), GetParam().windowsKept ? 2u : 0u);
  for (const auto& record : records) {
    EXPECT_EQ(record->orderOutCalls, GetParam().windowsKept ? 0 : 1);
    EXPECT_EQ(record->closed, !GetParam().windowsKept);
    EXPECT_EQ(record->destroyed, !GetParam().windowsKept);
  }
  EXPECT_EQ(primary->blockLocalInput, GetParam().blockingKept);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, AdvancedReconcile,
    ::testing::Values(ReconcileCase{"BothWanted", true, true, true, true},
                      ReconcileCase{"NeitherWanted", false, false, false, false},
                      ReconcileCase{"MembersMissing", nullptr, nullptr, false, false},
                      ReconcileCase{"OnlyPrivacyWanted", true, false, true, false},
                      ReconcileCase{"OnlyInputWanted", false, true, false, true},
                      ReconcileCase{"OneIsNotTrue", 1, 1, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// With both modes still wanted nothing is dropped; only a channel left with
// neither overlays nor blocking gives up its escape tap.
TEST_F(RunLoopTest, ReconcileWantingBothModesClearsOnlyAChannelThatHasNeitherLeft) {
  makeLoop(false);
  auto primary = channel(kPrimaryChannel);
  const Packet keepBoth = {{"type", "advancedReconcile"}, {"privacy", true}, {"input", true}};

  ASSERT_TRUE(primary->ensureEscapeTap());
  primary->blockLocalInput = true;
  send(keepBoth);
  EXPECT_TRUE(primary->blockLocalInput);
  EXPECT_TRUE(primary->inputTap) << "a channel still blocking input lost its tap";

  primary->blockLocalInput = false;
  send(keepBoth);
  EXPECT_FALSE(primary->inputTap) << "a channel with no mode left kept its tap";
}

class EndOfInput : public RunLoopTest {};

TEST_F(EndOfInput, StopsEveryChannelEmptiesTheTableAndTerminates) {
  makeLoop(true);
  sendTo(kChannelA, {{"type", "start"}});
  sendTo(kChannelB, {{"type", "start"}});
  auto a = channel(kChannelA);
  auto b = channel(kChannelB);
  loop->endOfInput();
  EXPECT_TRUE(loop->captures.empty());
  EXPECT_TRUE(a->stopping && b->stopping);
  EXPECT_EQ(agent.application.terminateRequests, 1);
}

// A termination signal is the end of input: held input released, every
// channel stopped, the application asked to end.
TEST_F(EndOfInput, ATerminationSignalRunsTheShutdownOnTheMainLoopOnce) {
  makeLoop(true);
  agent.useTwoDisplays();
  auto streaming = startStreaming(kChannelA);
  streaming->heldKeys = {56};
  streaming->heldButtons = {0};
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  loop->watchTerminationSignals(fds[0]);
  agent.runFor(std::chrono::milliseconds(20));
  EXPECT_EQ(agent.application.terminateRequests, 0) << "nothing happens before the signal";
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  ASSERT_TRUE(agent.runUntil([&] { return agent.application.terminateRequests > 0; }));
  EXPECT_TRUE(loop->captures.empty());
  EXPECT_TRUE(streaming->stopping);
  EXPECT_TRUE(streaming->heldKeys.empty());
  EXPECT_TRUE(streaming->heldButtons.empty());
  agent.runFor(std::chrono::milliseconds(20));
  EXPECT_EQ(agent.application.terminateRequests, 1);
  loop.reset();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(EndOfInput, InSingleCaptureStopsThePrimaryChannel) {
  makeLoop(false);
  auto primary = channel(kPrimaryChannel);
  loop->endOfInput();
  EXPECT_TRUE(primary->stopping);
  EXPECT_TRUE(loop->captures.empty());
  EXPECT_GE(agent.application.terminateRequests, 1);
}

// Single-capture: a "start" that comes while the stopped channel's stream is
// still stopping makes a new channel, and the old one's teardown then ends
// the process. What the new one holds must be let go on the way out.
TEST_F(EndOfInput, InSingleCaptureAChannelStartedAfterAStopIsStoppedAsTheProcessEnds) {
  makeLoop(false);
  agent.useTwoDisplays();
  auto first = startStreaming(kPrimaryChannel);
  agent.screenCapture.hold(platform::sim::Call::stopCapture);
  send({{"type", "stop"}});
  ASSERT_TRUE(agent.runUntil([&] { return agent.screenCapture.waiting(platform::sim::Call::stopCapture) == 1; }));
  auto second = startStreaming(kPrimaryChannel);
  ASSERT_NE(second, first);
  second->heldKeys = {56};
  second->heldButtons = {0};
  agent.screenCapture.answerAtOnce(platform::sim::Call::stopCapture);
  agent.screenCapture.release(platform::sim::Call::stopCapture);
  ASSERT_TRUE(agent.runUntil([&] { return agent.application.terminateRequests > 0; }));
  EXPECT_FALSE(second->stopping) << "the process ends through the first channel's stop";
  loop->endOfRun();  // what agent mode does once the application's run is over
  EXPECT_TRUE(second->stopping);
  EXPECT_TRUE(second->heldKeys.empty());
  EXPECT_TRUE(second->heldButtons.empty());
  EXPECT_TRUE(loop->captures.empty());
}

// Feeds `input` through the reader thread and runs the main loop until the
// shutdown has happened.
class CommandPathConcurrency : public RunLoopTest {
 protected:
  void readAndRun(std::string input) {
    std::size_t at = 0;
    std::thread reader = loop->startReader([input = std::move(input), at](char* buffer, std::size_t size) mutable {
      const std::size_t n = std::min(size, input.size() - at);
      std::memcpy(buffer, input.data() + at, n);
      at += n;
      return static_cast<ssize_t>(n);
    });
    // The reader finishes the whole input while the main loop is not even
    // running: it never waits for the commands to be handled.
    reader.join();
    ASSERT_TRUE(agent.runUntil([&] { return agent.application.terminateRequests > 0; }));
  }
};

TEST_F(CommandPathConcurrency, HandlesEveryCommandReadBeforeTheEndThenShutsDown) {
  makeLoop(true);
  std::string input;
  for (int n = 0; n < 5; ++n) input += "{\"type\":\"start\",\"channel\":\"" + channelNumber(n) + "\"}\n";
  readAndRun(input);
  // Had the shutdown run before any of these starts, that channel would have
  // been created afterwards and still be in the table.
  EXPECT_TRUE(loop->captures.empty());
  ASSERT_TRUE(agent.runUntil([&] { return count("channelStopped") == 5; }));
}

TEST_F(CommandPathConcurrency, AnEmptyLineEndsAgentModeAndWhatFollowsIsNeverHandled) {
  makeLoop(true);
  readAndRun("{\"type\":\"start\",\"channel\":\"" + std::string(kChannelA) + "\"}\n\n{\"type\":\"start\",\"channel\":\"" +
             kChannelB + "\"}\n");
  EXPECT_TRUE(loop->captures.empty());
  ASSERT_TRUE(agent.runUntil([&] { return count("channelStopped") == 1; }));
  agent.runFor(std::chrono::milliseconds(20));
  EXPECT_EQ(count("channelStopped"), 1u);
  EXPECT_EQ(agent.output.packets("channelStopped")[0]["channel"], kChannelA);
}

TEST_F(CommandPathConcurrency, KeepsInputOrderAcrossTheThreadHop) {
  makeLoop(false);
  std::string input;
  for (const char* quality : {"quality", "performance", "balanced", "quality"}) {
    input += std::string("{\"type\":\"quality\",\"quality\":\"") + quality + "\"}\n";
  }
  input += "{\"type\":\"cursorMode\",\"mode\":\"hide\"}\n";
  auto primary = channel(kPrimaryChannel);
  readAndRun(input);
  EXPECT_EQ(primary->pictureQuality, "quality");
  EXPECT_EQ(primary->cursorMode, "hide");
}

}  // namespace
}  // namespace corvane
