#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "agent/safety/advanced_commands.hpp"
#include "agent/safety/overlay.hpp"
#include "tests/agent/safety/safety_fixture.hpp"

namespace corvane::testing {
namespace {

using sim::Call;

Packet command(Packet members) {
  members["type"] = "advanced";
  return members;
}
Packet block(bool on, const char* id = "b") {
  return command({{"action", "inputBlock"}, {"enabled", on}, {"id", id}});
}
Packet privacy(bool on, const char* id = "p") { return command({{"action", "privacy"}, {"enabled", on}, {"id", id}}); }

class Advanced : public SafetyFixture {
  public:
  std::shared_ptr<sim::SimStream> stream() { return screenCapture.lastStream(); }

  std::vector<platform::Window> overlaysAsWindows() const {
    std::vector<platform::Window> windows;
    for (const auto& w : channel->privacyWindows) windows.push_back({w->windowNumber()});
    return windows;
  }
};

struct FailureCase {
  const char* what;
  std::function<void(Advanced&)> arrange;
  Packet command;
};

// Streaming with control, input blocking already on: a failure must end it.
void blocking(Advanced& t) {
  t.startStreaming();
  t.advanced(block(true));
  ASSERT_TRUE(t.channel->blockLocalInput);
}

void blockingWithPrivacy(Advanced& t) {
  blocking(t);
  t.advanced(privacy(true));
  ASSERT_EQ(t.desktop.shownOverlays(), 2);
}

TEST_F(Advanced, EveryFailureAnswersNotOkAndLeavesNothingOn) {
  const std::vector<FailureCase> cases{
      {"no stream yet", [](Advanced&) {}, privacy(true, "x")},
      {"started without control", [](Advanced& t) { t.startStreaming(/*control=*/false); }, block(true, "x")},
      {"no action", blockingWithPrivacy, command({{"enabled", true}, {"id", "x"}})},
      {"action not a string", blocking, command({{"action", 1}, {"enabled", true}, {"id", "x"}})},
      {"unknown action", blockingWithPrivacy, command({{"action", "privacyMode"}, {"enabled", false}, {"id", "x"}})},
      {"action in other letter case", blocking, command({{"action", "InputBlock"}, {"enabled", true}, {"id", "x"}})},
      {"input block without trust, overlays shown",
       [](Advanced& t) {
         blockingWithPrivacy(t);
         t.permissions.accessibility = false;
       },
       block(true, "x")},
      {"privacy without trust",
       [](Advanced& t) {
         t.startStreaming();
         t.permissions.accessibility = false;
       },
       privacy(true, "x")},
      {"the system refuses the tap",
       [](Advanced& t) {
         t.startStreaming();
         t.inputEvents.refuseTaps = true;
       },
       block(true, "x")},
      {"an overlay window cannot be made",
       [](Advanced& t) {
         blocking(t);
         t.desktop.failWindowCreation = true;
       },
       privacy(true, "x")},
      {"the screens cannot be read (a server that did not answer)",
       [](Advanced& t) {
         blocking(t);
         t.desktop.screensUnreadable = true;
       },
       privacy(true, "x")},
      {"the shareable content cannot be read",
       [](Advanced& t) {
         blocking(t);
         t.screenCapture.failNext(Call::shareableContent, {"SCStreamErrorDomain", -3801, "declined"});
       },
       privacy(true, "x")},
      {"no overlay among the shareable windows",
       [](Advanced& t) {
         blocking(t);
         t.overlaysToList = 0;
       },
       privacy(true, "x")},
      {"one of two overlays missing",
       [](Advanced& t) {
         blocking(t);
         t.overlaysToList = 1;
       },
       privacy(true, "x")},
      {"a window listed twice stands in for the missing one",
       [](Advanced& t) {
         blocking(t);
         t.overlaysToList = 1;
         t.desktop.onOverlayCreated = [&t, listed = false](std::uint32_t number) mutable {
           if (listed) return;
           listed = true;
           t.overlayWindows = {{number}, {number}};
           t.refreshWindows();
         };
       },
       privacy(true, "x")},
      {"the stream refuses the filter",
       [](Advanced& t) {
         blocking(t);
         t.screenCapture.failNext(Call::updateContentFilter, {"SCStreamErrorDomain", -3805, "gone"});
       },
       privacy(true, "x")},
  };

  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    channel = newChannel();
    permissions.accessibility = true;
    inputEvents.refuseTaps = false;
    desktop.failWindowCreation = false;
    desktop.screensUnreadable = false;
    overlaysToList = 1000;
    desktop.onOverlayCreated = [this](std::uint32_t number) {
      if (overlaysToList-- > 0) overlayWindows.push_back({number});
      refreshWindows();
    };
    c.arrange(*this);
    clearPackets();

    advanced(c.command);

    EXPECT_EQ(packets(), (std::vector<Packet>{{{"type", "advancedResult"}, {"id", "x"}, {"ok", false}}}))
        << "one reply, and no error or warning beside it";
    expectAllClear(*channel);
    channel->stop();
    run();
  }
}

TEST_F(Advanced, PrivacyCoversEveryScreenAndKeepsTheOverlaysOutOfThePicture) {
  startStreaming();
  advanced(privacy(true, "p1"));

  expectOneResult(true, "p1");
  ASSERT_EQ(channel->privacyWindows.size(), 2u);
  ASSERT_EQ(desktop.overlays().size(), 2u);
  const platform::Rect frames[] = {kFirstBounds, kSecondBounds};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& record = *desktop.overlays()[i];
    EXPECT_EQ(record.number, channel->privacyWindows[i]->windowNumber());
    EXPECT_TRUE(record.shown);
    EXPECT_EQ(record.orderFrontCalls, 1);

    const platform::OverlayWindowRequest& r = record.request;
    EXPECT_EQ(r.contentRect, frames[i]);
    EXPECT_EQ(r.styleMask, 0u);
    EXPECT_EQ(r.backing, 2);
    EXPECT_FALSE(r.defer);
    EXPECT_FALSE(r.releasedWhenClosed);
    EXPECT_EQ(r.background, platform::Colour::black());
    EXPECT_EQ(r.level, 1000);
    EXPECT_EQ(r.collectionBehavior, 257u);
    EXPECT_TRUE(r.ignoresMouseEvents);
    EXPECT_EQ(r.label.text, "Corvane \xC2\xB7 Ctrl/Cmd + Shift + Esc");
    EXPECT_EQ(r.label.textColour, platform::Colour::white());
    EXPECT_EQ(r.label.alignment, platform::TextAlignment::Centre);
    EXPECT_EQ(r.label.frame, (platform::Rect{0, frames[i].height * 0.5, frames[i].width, 50}));
  }

  // Excluded in the order the shareable content lists them (newest first here).
  ASSERT_EQ(stream()->filterUpdates().size(), 1u);
  const platform::ContentFilter filter = stream()->filterUpdates()[0];
  EXPECT_EQ(filter.display.id, 1u);
  auto made = overlaysAsWindows();
  EXPECT_EQ(filter.excludedWindows, (std::vector<platform::Window>{made[1], made[0]}));
  EXPECT_EQ(inputEvents.activeTaps(), 1);
  EXPECT_FALSE(channel->blockLocalInput);
}

TEST_F(Advanced, PrivacyTwiceMakesNoSecondSetOfWindows) {
  startStreaming();
  advanced(privacy(true, "1"));
  const auto requests = screenCapture.contentRequests().size();
  advanced(privacy(true, "2"));
  EXPECT_EQ(desktop.overlays().size(), 2u);
  EXPECT_EQ(stream()->filterUpdates().size(), 1u);
  EXPECT_EQ(screenCapture.contentRequests().size(), requests);
  auto replies = results();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(replies[1]["ok"].get<bool>());
}

TEST_F(Advanced, SwitchingAModeOffKeepsTheTapOnlyWhileTheOtherIsOn) {
  startStreaming();
  advanced(privacy(true));
  advanced(privacy(false));
  EXPECT_EQ(desktop.openOverlays(), 0);
  EXPECT_EQ(inputEvents.liveTaps(), 0);
  EXPECT_EQ(stream()->filterUpdates().size(), 1u) << "switching off leaves the filter alone";

  advanced(block(true));
  advanced(privacy(true));
  advanced(privacy(false));
  EXPECT_TRUE(channel->blockLocalInput);
  EXPECT_EQ(inputEvents.activeTaps(), 1);

  advanced(command({{"action", "inputBlock"}}));  // "enabled" missing means off
  expectAllClear(*channel);
  for (const auto& reply : results()) EXPECT_TRUE(reply["ok"].get<bool>());
}

TEST_F(Advanced, EnabledCountsOnlyAsTheBooleanTrue) {
  startStreaming();
  advanced(command({{"action", "inputBlock"}, {"enabled", 1}}));
  advanced(command({{"action", "privacy"}, {"enabled", "true"}}));
  expectAllClear(*channel);
  EXPECT_EQ(results().size(), 2u);
}

TEST_F(Advanced, TheReplyCarriesTheCommandsIdOrTheEmptyString) {
  startStreaming();
  struct Case {
    Packet id;
    const char* echoed;
  };
  for (const auto& [id, echoed] : {Case{"abc-1", "abc-1"}, Case{nullptr, ""}, Case{5, ""}, Case{"", ""}}) {
    clearPackets();
    Packet c = command({{"action", "inputBlock"}, {"enabled", true}});
    if (!id.is_null()) c["id"] = id;
    advanced(c);
    expectOneResult(true, echoed);
  }
}

TEST_F(Advanced, PrivacyWithNoScreensCoversNothingAndCountsAsOff) {
  desktop.setScreens({});
  startStreaming();
  advanced(privacy(true, "e"));
  expectOneResult(true, "e");
  ASSERT_EQ(stream()->filterUpdates().size(), 1u);
  EXPECT_TRUE(stream()->filterUpdates()[0].excludedWindows.empty());
  expectAllClear(*channel);
}

TEST_F(Advanced, OverlaysStayOutOfThePictureAcrossADisplaySwitch) {
  startStreaming();
  advanced(privacy(true));
  auto first = stream();
  spawn(channel->select(1));
  run();
  ASSERT_NE(stream(), first);
  EXPECT_EQ(stream()->filter().display.id, 2u);
  auto made = overlaysAsWindows();
  EXPECT_EQ(stream()->filter().excludedWindows, (std::vector<platform::Window>{made[1], made[0]}));
  EXPECT_EQ(desktop.shownOverlays(), 2);
}

TEST_F(Advanced, RepliesOfConcurrentCommandsComeAsEachFinishes) {
  startStreaming();
  screenCapture.hold(Call::shareableContent);
  advanced(privacy(true, "slow"));
  advanced(block(true, "quick"));
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0]["id"], "quick");

  screenCapture.release(Call::shareableContent);
  run();
  auto replies = results();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1], (Packet{{"type", "advancedResult"}, {"id", "slow"}, {"ok", true}}));
  EXPECT_TRUE(channel->blockLocalInput);
  EXPECT_EQ(desktop.shownOverlays(), 2);
}

TEST_F(Advanced, AWaitingPrivacyCommandReadsTheOverlaysAgainWhenItResumes) {
  startStreaming();
  screenCapture.hold(Call::shareableContent);
  advanced(privacy(true, "on"));
  advanced(privacy(true, "again"));  // overlays exist already: done at once
  EXPECT_EQ(desktop.overlays().size(), 2u);
  advanced(privacy(false, "off"));
  EXPECT_EQ(desktop.openOverlays(), 0);

  screenCapture.release(Call::shareableContent);
  run();
  std::vector<std::string> order;
  for (const auto& r : results()) {
    order.push_back(r["id"]);
    EXPECT_TRUE(r["ok"].get<bool>());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"again", "off", "on"}));
  // Nothing to exclude any more, and with both modes off the tap is gone.
  ASSERT_EQ(stream()->filterUpdates().size(), 1u);
  EXPECT_TRUE(stream()->filterUpdates()[0].excludedWindows.empty());
  expectAllClear(*channel);
}

TEST_F(Advanced, APrivacyCommandWaitingAtAStopGetsItsOneReplyBeforeTheChannelEnds) {
  // Named, the channel reports its end and nothing of it follows; unnamed,
  // the process may end before the wait does. Either way the host hears
  // back about the command, once.
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    auto c = named ? newChannel("0b7a59a1-3c2d-4e5f-8a9b-0c1d2e3f4a5b") : channel;
    startStreaming(*c);
    screenCapture.hold(Call::shareableContent);
    advanced(*c, privacy(true, "p"));
    ASSERT_TRUE(results().empty());
    c->stop();
    run();
    screenCapture.answerAtOnce(Call::shareableContent);
    screenCapture.release(Call::shareableContent);
    run();
    const auto replies = results();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["id"], "p");
    EXPECT_FALSE(replies[0]["ok"].get<bool>());
    if (named) {
      const auto types = sim.output.types();
      const auto result = std::find(types.begin(), types.end(), "advancedResult");
      const auto stopped = std::find(types.begin(), types.end(), "channelStopped");
      ASSERT_NE(stopped, types.end());
      EXPECT_LT(result, stopped) << "the reply came after the channel's end";
    }
    expectAllClear(*c);
    clearPackets();
  }
}

// On, off, on: the first fails while the last waits, and its teardown takes
// the last one's overlays. The last reply must not say privacy is on.
TEST_F(Advanced, APrivacyCommandWhoseOverlaysAFailureTookIsNotOk) {
  startStreaming();
  screenCapture.hold(Call::shareableContent);
  advanced(privacy(true, "a"));
  advanced(privacy(false, "off"));
  advanced(privacy(true, "c"));
  ASSERT_EQ(desktop.shownOverlays(), 2);
  screenCapture.release(Call::shareableContent, platform::Failure{"SCStreamErrorDomain", -3805, "gone"});
  run();
  screenCapture.answerAtOnce(Call::shareableContent);
  screenCapture.release(Call::shareableContent);
  run();
  std::map<std::string, bool> ok;
  for (const auto& r : results()) ok[r["id"]] = r["ok"].get<bool>();
  EXPECT_EQ(ok, (std::map<std::string, bool>{{"a", false}, {"off", true}, {"c", false}}));
  expectAllClear(*channel);
}

TEST_F(Advanced, AResetWhileTheFilterIsPendingLeavesNothingOn) {
  startStreaming();
  screenCapture.hold(Call::updateContentFilter);
  advanced(privacy(true, "on"));
  ASSERT_EQ(desktop.shownOverlays(), 2);
  advancedReset(*channel);
  expectAllClear(*channel);
  screenCapture.release(Call::updateContentFilter);
  run();
  expectOneResult(true, "on");
  expectAllClear(*channel);
}

struct ReconcileCase {
  const char* what;
  Packet members;
  bool blockStays;
  bool privacyStays;
};

TEST_F(Advanced, ReconcileEndsWhatTheHostNoLongerLists) {
  for (const auto& [what, members, blockStays, privacyStays] : {
           ReconcileCase{"both listed", {{"privacy", true}, {"input", true}}, true, true},
           ReconcileCase{"only privacy", {{"privacy", true}}, false, true},
           ReconcileCase{"only input", {{"input", true}}, true, false},
           ReconcileCase{"neither", Packet::object(), false, false},
           ReconcileCase{"not booleans", {{"privacy", 1}, {"input", "true"}}, false, false},
       }) {
    SCOPED_TRACE(what);
    channel = newChannel();
    startStreaming();
    advanced(block(true));
    advanced(privacy(true));
    Packet c = members;
    c["type"] = "advancedReconcile";

    advancedReconcile(*channel, c);

    EXPECT_EQ(channel->blockLocalInput, blockStays);
    EXPECT_EQ(!channel->privacyWindows.empty(), privacyStays);
    EXPECT_EQ(desktop.shownOverlays(), privacyStays ? 2 : 0);
    EXPECT_EQ(static_cast<bool>(channel->inputTap), blockStays || privacyStays);
    channel->stop();
    run();
  }
}

TEST_F(Advanced, ResetEndsBothModes) {
  startStreaming();
  advanced(block(true));
  advanced(privacy(true));
  advancedReset(*channel);
  expectAllClear(*channel);
  EXPECT_TRUE(channel->capture) << "the stream runs on";
  EXPECT_TRUE(channel->controlAllowed);
}

TEST_F(Advanced, StopEndsBothModes) {
  startStreaming();
  advanced(block(true));
  advanced(privacy(true));
  channel->stop();
  run();
  expectAllClear(*channel);
}

class AdvancedConcurrency : public SafetyFixture {};

TEST_F(AdvancedConcurrency, CompletionsFromAnotherThreadResumeTheCommandOnTheMainLoop) {
  startStreaming();
  screenCapture.setCompletionsOnOwnThread(true);
  const auto mainThread = std::this_thread::get_id();
  std::thread::id overlaysMadeOn;
  desktop.onOverlayCreated = [&, this](std::uint32_t number) {
    overlaysMadeOn = std::this_thread::get_id();
    overlayWindows.push_back({number});
    refreshWindows();
  };

  spawn(channel->advanced(privacy(true, "t")));
  spawn(channel->advanced(block(true, "u")));
  ASSERT_TRUE(sim.runUntil([&] { return results().size() == 2; }));

  EXPECT_EQ(overlaysMadeOn, mainThread);
  for (const auto& r : results()) EXPECT_TRUE(r["ok"].get<bool>());
  EXPECT_EQ(screenCapture.lastStream()->filterUpdates().size(), 1u);
  channel->stop();
  ASSERT_TRUE(sim.runUntil([&] { return !channel->capture && inputEvents.liveTaps() == 0; }));
  screenCapture.setCompletionsOnOwnThread(false);
}

}  // namespace
}  // namespace corvane::testing
