#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <vector>

#include "platform/sim/input_events_sim.hpp"

namespace corvane::platform::sim {
namespace {

constexpr std::uint64_t kKeys = eventMaskBit(EventType::KeyDown) | eventMaskBit(EventType::KeyUp);

struct SimInputEventsTest : ::testing::Test {
  asio::io_context main;
  SimInputEvents events{main};

  std::unique_ptr<EventTap> tap(std::vector<InputEvent>& seen, TapVerdict verdict,
                                std::unique_ptr<RunLoopSource>& source) {
    auto made = events.createEventTap(kKeys, [&seen, verdict](EventType, const InputEvent& e) {
      seen.push_back(e);
      return verdict;
    });
    source = events.addToMainLoop(*made);
    made->enable(true);
    return made;
  }
};

TEST_F(SimInputEventsTest, TapsSeeLocalAndPostedEventsInOrderNewestTapFirst) {
  std::vector<InputEvent> olderSaw, newerSaw;
  std::unique_ptr<RunLoopSource> s1, s2;
  auto older = tap(olderSaw, TapVerdict::Pass, s1);
  auto newer = tap(newerSaw, TapVerdict::Swallow, s2);

  events.localKeyDown(1);
  auto posted = *events.createKeyboardEvent(2, true);
  posted.userData = 7;
  events.post(posted);
  main.poll();

  ASSERT_EQ(newerSaw.size(), 2u);
  EXPECT_EQ(newerSaw[0].keyCode, 1);
  EXPECT_EQ(newerSaw[1].userData, 7);
  EXPECT_TRUE(olderSaw.empty());  // swallowed before it got there
  EXPECT_EQ(events.swallowed().size(), 2u);
  EXPECT_TRUE(events.delivered().empty());
  EXPECT_EQ(events.pressedKeys(), std::set<std::uint16_t>{2});
}

TEST_F(SimInputEventsTest, ADisabledOrRemovedTapHearsOnlyTheSystemSwitchingItOff) {
  std::vector<InputEvent> seen;
  std::vector<EventType> types;
  auto made = events.createEventTap(kKeys, [&](EventType type, const InputEvent&) {
    types.push_back(type);
    return TapVerdict::Swallow;
  });
  auto source = events.addToMainLoop(*made);
  made->enable(true);

  events.disableTapsBySystem(EventType::TapDisabledByUserInput);
  events.localKeyDown(3);
  main.poll();
  EXPECT_EQ(types, std::vector<EventType>{EventType::TapDisabledByUserInput});
  EXPECT_EQ(events.delivered().size(), 1u);

  made->invalidate();
  events.disableTapsBySystem();
  events.localKeyDown(4);
  main.poll();
  EXPECT_EQ(types.size(), 1u);
  EXPECT_EQ(events.liveTaps(), 0);
}

TEST_F(SimInputEventsTest, SwallowingStateFollowsTheTapUntilRefusedOrInvalidated) {
  std::vector<InputEvent> seen;
  std::unique_ptr<RunLoopSource> source;
  auto made = tap(seen, TapVerdict::Pass, source);
  EXPECT_EQ(events.swallowingTaps(), 0);
  EXPECT_TRUE(made->setSwallowLocalInput(true));
  EXPECT_EQ(events.swallowingTaps(), 1);
  EXPECT_TRUE(made->setSwallowLocalInput(false));
  EXPECT_EQ(events.swallowingTaps(), 0);
  EXPECT_TRUE(made->setSwallowLocalInput(true));
  made->invalidate();
  EXPECT_EQ(events.swallowingTaps(), 0);
  EXPECT_FALSE(made->setSwallowLocalInput(true));
  EXPECT_TRUE(made->setSwallowLocalInput(false));

  events.refuseSwallowing = true;
  std::unique_ptr<RunLoopSource> refusedSource;
  auto refused = tap(seen, TapVerdict::Pass, refusedSource);
  EXPECT_FALSE(refused->setSwallowLocalInput(true));
  EXPECT_EQ(events.swallowingTaps(), 0);
  EXPECT_TRUE(refused->setSwallowLocalInput(false));
}

TEST_F(SimInputEventsTest, ReportsKeysAndButtonsLeftPressed) {
  std::string report;
  {
    SimInputEvents local(main);
    local.onLeftPressed = [&](const std::string& what) { report = what; };
    local.post(*local.createKeyboardEvent(56, true));
    local.post(*local.createMouseEvent(EventType::LeftMouseDown, {}, MouseButton::Left));
    local.post(*local.createMouseEvent(EventType::LeftMouseUp, {}, MouseButton::Left));
  }
  EXPECT_NE(report.find("key 56"), std::string::npos);
  EXPECT_EQ(report.find("button"), std::string::npos);
  main.poll();  // jobs of a destroyed sim do nothing
}

}  // namespace
}  // namespace corvane::platform::sim
