#include <gtest/gtest.h>

#include <iterator>

#include "agent/input/remote_input.hpp"
#include "tests/agent/safety/safety_fixture.hpp"

namespace corvane::testing {
namespace escape_tap_test {
namespace {

using platform::EventType;
namespace flag = platform::event_flags;

constexpr std::uint16_t kEscape = 53;
constexpr std::uint16_t kKeyA = 0;

Packet block(bool on) { return {{"type", "advanced"}, {"action", "inputBlock"}, {"enabled", on}}; }
Packet privacy(bool on) { return {{"type", "advanced"}, {"action", "privacy"}, {"enabled", on}}; }
Packet keyCommand(const char* code, const char* action) { return {{"type", "key"}, {"code", code}, {"action", action}}; }

class EscapeTap : public SafetyFixture {
 protected:
  void SetUp() override {
    startStreaming();
    advanced(block(true));
    ASSERT_TRUE(channel->blockLocalInput);
    clearPackets();
  }

  // Packets other than the replies to "advanced".
  std::vector<Packet> reports() const {
    std::vector<Packet> found;
    for (const auto& p : packets())
      if (p.value("type", "") != "advancedResult") found.push_back(p);
    return found;
  }
};

TEST_F(EscapeTap, BlockingSwallowsLocalInputButPassesTheAgentsOwn) {
  inputEvents.localKeyDown(kKeyA);
  inputEvents.localMouseMove({300, 300});
  channel->input(keyCommand("KeyA", "down"));
  channel->input(keyCommand("KeyA", "up"));
  run();

  ASSERT_EQ(inputEvents.swallowed().size(), 2u);
  EXPECT_EQ(inputEvents.swallowed()[0].userData, 0);
  ASSERT_EQ(inputEvents.delivered().size(), 2u);
  for (const auto& e : inputEvents.delivered()) EXPECT_EQ(e.userData, remoteEventTag);
  EXPECT_TRUE(reports().empty());
}

TEST_F(EscapeTap, BlockingSwallowsEveryKindOfLocalKeyboardPointerAndWheelEvent) {
  // The tap must listen to all of them: a kind it does not see would reach
  // applications while the local user is meant to be locked out.
  const EventType kinds[] = {
      EventType::LeftMouseDown,    EventType::LeftMouseUp,       EventType::RightMouseDown,
      EventType::RightMouseUp,     EventType::MouseMoved,        EventType::LeftMouseDragged,
      EventType::RightMouseDragged, EventType::KeyDown,          EventType::KeyUp,
      EventType::FlagsChanged,     EventType::ScrollWheel,       EventType::OtherMouseDown,
      EventType::OtherMouseUp,     EventType::OtherMouseDragged,
  };
  for (EventType kind : kinds) {
    platform::InputEvent e;
    e.type = kind;
    inputEvents.injectLocal(e);
  }
  run();

  ASSERT_EQ(inputEvents.swallowed().size(), std::size(kinds));
  for (std::size_t i = 0; i < std::size(kinds); ++i) EXPECT_EQ(inputEvents.swallowed()[i].type, kinds[i]);
  EXPECT_TRUE(inputEvents.delivered().empty());
  EXPECT_TRUE(reports().empty());
}

// The hot-key while a privacy command still waits: the person ended the
// modes, so that command's reply must not say privacy is on.
TEST_F(EscapeTap, AHotKeyDuringAPrivacyCommandsWaitMakesItsReplyNotOk) {
  screenCapture.hold(sim::Call::shareableContent);
  advanced(privacy(true));
  ASSERT_EQ(desktop.shownOverlays(), 2);
  inputEvents.localKeyDown(kEscape, flag::kControl | flag::kShift);
  run();
  EXPECT_EQ(reports(), (std::vector<Packet>{{{"type", "error"}, {"message", "Stopped locally"}}}));
  screenCapture.answerAtOnce(sim::Call::shareableContent);
  screenCapture.release(sim::Call::shareableContent);
  run();
  const auto replies = sim.output.packets("advancedResult");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0]["ok"].get<bool>()) << "ok, with nothing on the screens";
  expectAllClear(*channel);
}

TEST_F(EscapeTap, EitherHotKeyChordHandsTheMachineBackAtOnce) {
  for (std::uint64_t chord : {flag::kControl | flag::kShift, flag::kCommand | flag::kShift,
                              flag::kControl | flag::kOption | flag::kShift,
                              flag::kControl | flag::kCommand | flag::kShift}) {
    SCOPED_TRACE(chord);
    advanced(block(true));
    advanced(privacy(true));
    ASSERT_EQ(desktop.shownOverlays(), 2);
    inputEvents.clearRecords();
    clearPackets();

    inputEvents.localKeyDown(kEscape, chord);
    inputEvents.localKeyDown(kKeyA);  // right behind it, before the teardown job runs
    run();

    ASSERT_EQ(inputEvents.swallowed().size(), 1u);
    EXPECT_EQ(inputEvents.swallowed()[0].keyCode, kEscape);
    ASSERT_EQ(inputEvents.delivered().size(), 1u);
    EXPECT_EQ(inputEvents.delivered()[0].keyCode, kKeyA);
    expectAllClear(*channel);
    EXPECT_EQ(reports(), (std::vector<Packet>{{{"type", "error"}, {"message", "Stopped locally"}}}));
    EXPECT_TRUE(channel->controlAllowed) << "the hot-key ends the advanced modes only";
    EXPECT_TRUE(channel->capture);
  }
}

TEST_F(EscapeTap, NearMissesAreSwallowedLikeAnyOtherKey) {
  struct Near {
    const char* what;
    EventType type;
    std::uint16_t code;
    std::uint64_t flags;
  };
  for (auto [what, type, code, flags] : {
           Near{"Shift+Esc", EventType::KeyDown, kEscape, flag::kShift},
           Near{"Ctrl+Esc", EventType::KeyDown, kEscape, flag::kControl},
           Near{"Cmd+Esc", EventType::KeyDown, kEscape, flag::kCommand},
           Near{"Option+Shift+Esc", EventType::KeyDown, kEscape, flag::kOption | flag::kShift},
           Near{"Ctrl+Shift+A", EventType::KeyDown, kKeyA, flag::kControl | flag::kShift},
           Near{"Ctrl+Shift+Esc going up", EventType::KeyUp, kEscape, flag::kControl | flag::kShift},
       }) {
    SCOPED_TRACE(what);
    platform::InputEvent e;
    e.type = type;
    e.keyCode = code;
    e.flags = flags;
    inputEvents.injectLocal(e);
  }
  run();
  EXPECT_EQ(inputEvents.swallowed().size(), 6u);
  EXPECT_TRUE(inputEvents.delivered().empty());
  EXPECT_TRUE(channel->blockLocalInput);
  EXPECT_EQ(inputEvents.activeTaps(), 1);
  EXPECT_TRUE(reports().empty());
}

TEST_F(EscapeTap, TheRemoteSidesChordPassesAndEndsNothing) {
  channel->input(keyCommand("ControlLeft", "down"));
  channel->input(keyCommand("ShiftLeft", "down"));
  channel->input(keyCommand("Escape", "down"));
  run();
  ASSERT_EQ(inputEvents.delivered().size(), 3u);
  EXPECT_EQ(inputEvents.delivered()[2].flags, flag::kControl | flag::kShift);
  EXPECT_TRUE(inputEvents.swallowed().empty());
  EXPECT_TRUE(channel->blockLocalInput);
  EXPECT_TRUE(reports().empty());
}

TEST_F(EscapeTap, ASystemDisabledTapEndsEverythingWithAWarning) {
  for (EventType reason : {EventType::TapDisabledByTimeout, EventType::TapDisabledByUserInput}) {
    advanced(block(true));
    advanced(privacy(true));
    clearPackets();
    inputEvents.clearRecords();

    inputEvents.disableTapsBySystem(reason);
    inputEvents.localKeyDown(kKeyA);
    run();

    EXPECT_EQ(inputEvents.delivered().size(), 1u) << "local input is back";
    expectAllClear(*channel);
    EXPECT_EQ(reports(), (std::vector<Packet>{{{"type", "warning"}, {"message", "Stopped locally"}}}));
  }
}

// A backend that blocks by taking the local devices away (X grabs them) is
// told so at every change of blockLocalInput, and lets go the moment the
// hot-key or the system ends blocking, before the teardown job runs.
TEST_F(EscapeTap, TheTapSwallowsAsAWholeExactlyWhileBlocking) {
  EXPECT_EQ(inputEvents.swallowingTaps(), 1);
  advanced(privacy(true));
  advanced(block(false));
  EXPECT_EQ(inputEvents.swallowingTaps(), 0) << "privacy alone swallows nothing";
  advanced(block(true));
  EXPECT_EQ(inputEvents.swallowingTaps(), 1);

  bool seenDuringCallback = true;
  inputEvents.localKeyDown(kEscape, flag::kControl | flag::kShift);
  // Runs the tap's callback only: the teardown it schedules comes after.
  main.restart();
  main.run_one();
  seenDuringCallback = inputEvents.swallowingTaps() == 1;
  EXPECT_FALSE(seenDuringCallback) << "the devices were still held after the hot-key";
  EXPECT_TRUE(channel->inputTap) << "the tap is removed by the scheduled teardown, not in its callback";
  run();
  expectAllClear(*channel);

  advanced(block(true));
  (void)channel->setBlockLocalInput(false);  // as "advancedReconcile" does
  EXPECT_EQ(inputEvents.swallowingTaps(), 0);
  EXPECT_FALSE(channel->blockLocalInput);
}

TEST_F(EscapeTap, DevicesTheSystemWillNotLetGoOfFailTheCommandAndClearEverything) {
  advanced(block(false));
  ASSERT_EQ(inputEvents.liveTaps(), 0);
  inputEvents.refuseSwallowing = true;
  advanced(privacy(true));
  ASSERT_EQ(desktop.shownOverlays(), 2);
  clearPackets();
  advanced(block(true));
  expectOneResult(false);
  expectAllClear(*channel);
  EXPECT_EQ(inputEvents.swallowingTaps(), 0);
}

TEST_F(EscapeTap, BlockingCannotBeSwitchedOnWithoutATap) {
  clearPackets();
  advanced(block(false));
  ASSERT_FALSE(channel->inputTap);
  EXPECT_FALSE(channel->setBlockLocalInput(true));
  EXPECT_FALSE(channel->blockLocalInput);
  EXPECT_TRUE(channel->setBlockLocalInput(false));
}

TEST_F(EscapeTap, ThereIsOneTapAtMost) {
  advanced(block(true));
  advanced(privacy(true));
  advanced(block(false));
  EXPECT_EQ(inputEvents.tapsCreated(), 1);
  EXPECT_EQ(inputEvents.activeTaps(), 1);
  EXPECT_TRUE(channel->ensureEscapeTap());
  EXPECT_EQ(inputEvents.tapsCreated(), 1);
}

TEST_F(EscapeTap, WithoutAnAdvancedModeTheChordIsAnOrdinaryKey) {
  advanced(block(false));
  ASSERT_EQ(inputEvents.liveTaps(), 0);
  clearPackets();
  inputEvents.localKeyDown(kEscape, flag::kControl | flag::kShift);
  run();
  EXPECT_EQ(inputEvents.delivered().size(), 1u);
  EXPECT_TRUE(packets().empty());
}

TEST_F(EscapeTap, EachPressEndsTheNewestChannelsModesUnderItsName) {
  auto named = newChannel("7c1b2a4e-0000-4000-8000-000000000001");
  startStreaming(*named);
  advanced(*named, privacy(true));
  clearPackets();

  // The newest tap sees the chord first and swallows it; the older channel
  // still blocks until the chord is pressed again.
  inputEvents.localKeyDown(kEscape, flag::kCommand | flag::kShift);
  run();
  EXPECT_FALSE(named->inputTap);
  EXPECT_TRUE(named->privacyWindows.empty());
  EXPECT_EQ(desktop.openOverlays(), 0);
  EXPECT_EQ(inputEvents.liveTaps(), 1);
  EXPECT_TRUE(channel->blockLocalInput);
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].value("channel", ""), "7c1b2a4e-0000-4000-8000-000000000001");

  inputEvents.localKeyDown(kEscape, flag::kCommand | flag::kShift);
  run();
  expectAllClear(*channel);
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_FALSE(reports()[1].contains("channel"));
}

class ReleaseInput : public SafetyFixture {};

TEST_F(ReleaseInput, LetsGoOfKeysThenButtonsAtTheLastPointTaggedAndWithoutFlags) {
  startStreaming();
  channel->input(keyCommand("ShiftLeft", "down"));
  channel->input(keyCommand("KeyA", "down"));
  channel->input(Packet{{"type", "pointer"}, {"action", "down"}, {"x", 1}, {"y", 0}, {"button", 0}});
  inputEvents.clearRecords();

  channel->releaseInput();

  const auto& posted = inputEvents.posted();
  ASSERT_EQ(posted.size(), 3u);
  std::set<std::uint16_t> released{posted[0].keyCode, posted[1].keyCode};
  EXPECT_EQ(released, (std::set<std::uint16_t>{56, 0}));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(posted[i].type, EventType::KeyUp);
  EXPECT_EQ(posted[2].type, EventType::LeftMouseUp);
  EXPECT_EQ(posted[2].button, platform::MouseButton::Left);
  EXPECT_EQ(posted[2].location, (platform::Point{kFirstBounds.x + kFirstBounds.width - 1, kFirstBounds.y}));
  for (const auto& e : posted) {
    EXPECT_EQ(e.userData, remoteEventTag);
    EXPECT_EQ(e.flags, 0u);
  }
  EXPECT_TRUE(channel->heldKeys.empty());
  EXPECT_TRUE(channel->heldButtons.empty());
  EXPECT_TRUE(inputEvents.nothingHeld());

  channel->releaseInput();
  EXPECT_EQ(inputEvents.posted().size(), 3u) << "nothing held, nothing posted";
}

TEST_F(ReleaseInput, EmptiesTheSetsEvenWhenNoEventCanBeMade) {
  startStreaming();
  channel->input(keyCommand("KeyA", "down"));
  inputEvents.failEventCreation = true;
  channel->releaseInput();
  inputEvents.failEventCreation = false;
  EXPECT_TRUE(channel->heldKeys.empty());
  inputEvents.post(*inputEvents.createKeyboardEvent(0, false));  // the sim's bookkeeping only
}

TEST_F(ReleaseInput, HappensWhenTheChannelStops) {
  startStreaming();
  channel->input(Packet{{"type", "pointer"}, {"action", "down"}, {"x", 0}, {"y", 0}, {"button", 2}});
  channel->stop();
  run();
  EXPECT_TRUE(inputEvents.nothingHeld());
  EXPECT_EQ(inputEvents.posted().back().type, EventType::RightMouseUp);
}

TEST_F(ReleaseInput, HandsTheDesktopBackAfterTheReleasesOnEveryPath) {
  startStreaming();  // a stream set-up releases too
  const int before = inputEvents.restoresAfterRemoteInput;
  EXPECT_GE(before, 1);
  channel->input(keyCommand("CapsLock", "down"));
  inputEvents.onPost = [&](const platform::InputEvent&) {
    EXPECT_EQ(inputEvents.restoresAfterRemoteInput, before) << "the desktop was handed back before the releases";
  };
  channel->releaseInput();
  inputEvents.onPost = nullptr;
  EXPECT_EQ(inputEvents.restoresAfterRemoteInput, before + 1);
  channel->stop();
  run();
  EXPECT_EQ(inputEvents.restoresAfterRemoteInput, before + 2);
}

}  // namespace
}  // namespace escape_tap_test
}  // namespace corvane::testing
