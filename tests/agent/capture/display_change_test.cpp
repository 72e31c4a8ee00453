// Screens that change under a running session: a new resolution of the
// streamed display, a display that moves, displays that come and go, and
// changes that meet a set-up under way.

#include <gtest/gtest.h>

#include "tests/support/sim_agent.hpp"

namespace corvane {
namespace {

using platform::Display;
using platform::EventType;
using platform::Rect;
using platform::sim::Call;
using testing::SimAgent;

constexpr std::uint32_t kStreamed = 5;
constexpr std::uint32_t kOther = 7;

class DisplayChange : public ::testing::Test {
 protected:
  // Display 5 at the origin (streamed, index 0) and display 7 to its right.
  std::shared_ptr<Capture> streaming(const char* preset, std::int64_t width, std::int64_t height) {
    setDisplays({{kStreamed, width, height}, {kOther, 1280, 1024}}, {0, 0, double(width), double(height)});
    auto channel = agent.makeChannel();
    channel->pictureQuality = preset;
    EXPECT_TRUE(agent.startSession(channel, /*control=*/true));
    agent.output.clear();
    return channel;
  }

  void setDisplays(std::vector<Display> displays, Rect streamedBounds) {
    agent.screenCapture.setDisplays(displays);
    agent.screenCapture.setDisplayBounds(kStreamed, streamedBounds);
    agent.screenCapture.setDisplayBounds(kOther, {streamedBounds.width, 0, 1280, 1024});
  }

  // Tells the channel that the screens changed and runs until it has looked
  // at the catalogue and finished whatever that asked for.
  bool changed(const std::shared_ptr<Capture>& channel) {
    const int before = agent.screenCapture.calls(Call::shareableContent);
    agent.spawn(channel, [](Capture& c) { return c.displaysChanged(); });
    return agent.runUntil(
        [&] { return agent.screenCapture.calls(Call::shareableContent) > before && !channel->switching; });
  }

  // Where a remote pointer move to (x, y) lands.
  std::optional<platform::Point> pointerAt(Capture& channel, double x, double y) {
    const auto before = agent.inputEvents.posted().size();
    channel.input({{"type", "pointer"}, {"action", "move"}, {"x", x}, {"y", y}, {"button", 0}});
    const auto& posted = agent.inputEvents.posted();
    if (posted.size() != before + 1 || posted.back().type != EventType::MouseMoved) return std::nullopt;
    return posted.back().location;
  }

  SimAgent agent;
};

struct ResizeCase {
  const char* name;
  const char* preset;
  std::int64_t fromWidth, fromHeight, toWidth, toHeight;
  std::int64_t streamWidth, streamHeight;
};
void PrintTo(const ResizeCase& c, std::ostream* out) { *out << c.name; }

class StreamedDisplayResized : public DisplayChange, public ::testing::WithParamInterface<ResizeCase> {};

TEST_P(StreamedDisplayResized, IsSetUpAgainForItsNewSizeAndReportedAndPointersReachItsNewCorner) {
  const ResizeCase& c = GetParam();
  auto channel = streaming(c.preset, c.fromWidth, c.fromHeight);
  auto old = agent.screenCapture.lastStream();

  setDisplays({{kStreamed, c.toWidth, c.toHeight}, {kOther, 1280, 1024}},
              {0, 0, double(c.toWidth), double(c.toHeight)});
  ASSERT_TRUE(changed(channel));

  auto stream = agent.screenCapture.lastStream();
  ASSERT_NE(stream, old);
  EXPECT_FALSE(old->running());
  EXPECT_TRUE(stream->running());
  EXPECT_EQ(channel->capture, stream);
  EXPECT_EQ(stream->filter().display, (Display{kStreamed, c.toWidth, c.toHeight}));
  EXPECT_EQ(stream->configuration().width, c.streamWidth);
  EXPECT_EQ(stream->configuration().height, c.streamHeight);
  EXPECT_EQ(channel->streamConfiguration, stream->configuration());

  const auto packets = agent.output.packets();
  ASSERT_EQ(packets.size(), 1u) << agent.output.types().size();
  const std::string size = std::to_string(c.toWidth) + "\u00D7" + std::to_string(c.toHeight);
  EXPECT_EQ(packets[0], (nlohmann::json{{"type", "monitors"},
                                        {"monitors",
                                         {{{"id", kStreamed},
                                           {"name", "Display 5 \u00B7 " + size},
                                           {"width", c.toWidth},
                                           {"height", c.toHeight}},
                                          {{"id", kOther},
                                           {"name", "Display 7 \u00B7 1280\u00D71024"},
                                           {"width", 1280},
                                           {"height", 1024}}}}}));

  const Rect now{0, 0, double(c.toWidth), double(c.toHeight)};
  EXPECT_EQ(channel->bounds, now);
  EXPECT_EQ(channel->frameBounds(), now);
  EXPECT_EQ(pointerAt(*channel, 1, 1), (platform::Point{double(c.toWidth - 1), double(c.toHeight - 1)}));
}

INSTANTIATE_TEST_SUITE_P(
    Presets, StreamedDisplayResized,
    ::testing::Values(ResizeCase{"GrowsUnderPerformance", "performance", 1024, 768, 1920, 1080, 960, 540},
                      ResizeCase{"ShrinksBelowTheBalancedWidth", "balanced", 1920, 1080, 1024, 768, 1024, 768},
                      ResizeCase{"GrowsPastTheQualityWidth", "quality", 1920, 1200, 3840, 2160, 2560, 1440},
                      ResizeCase{"OnlyItsHeightChanges", "balanced", 1280, 1024, 1280, 720, 1280, 720}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DisplayChange, ADisplayThatOnlyMovedKeepsItsStreamAndPointersFollowIt) {
  auto channel = streaming("balanced", 1024, 768);
  auto stream = agent.screenCapture.lastStream();
  agent.screenCapture.setDisplayBounds(kStreamed, {1280, 200, 1024, 768});
  ASSERT_TRUE(changed(channel));

  EXPECT_EQ(agent.screenCapture.lastStream(), stream);
  EXPECT_TRUE(stream->running());
  EXPECT_TRUE(agent.output.lines().empty()) << "the catalogue did not change";
  EXPECT_EQ(channel->frameBounds(), (Rect{1280, 200, 1024, 768}));
  EXPECT_EQ(pointerAt(*channel, 0, 0), (platform::Point{1280, 200}));
}

TEST_F(DisplayChange, AnotherDisplaysChangeIsReportedWithoutTouchingTheStream) {
  auto channel = streaming("balanced", 1024, 768);
  auto stream = agent.screenCapture.lastStream();
  setDisplays({{kStreamed, 1024, 768}, {kOther, 1920, 1080}}, {0, 0, 1024, 768});
  ASSERT_TRUE(changed(channel));

  EXPECT_EQ(agent.screenCapture.lastStream(), stream);
  EXPECT_TRUE(stream->running());
  const auto monitors = agent.output.packets("monitors");
  ASSERT_EQ(agent.output.packets().size(), 1u);
  ASSERT_EQ(monitors[0]["monitors"].size(), 2u);
  EXPECT_EQ(monitors[0]["monitors"][1]["width"], 1920);
  EXPECT_EQ(channel->displayIndex, 0);
}

TEST_F(DisplayChange, ADisplayAddedBeforeTheStreamedOneMovesItsIndexSoAPresetChangeKeepsTheDisplay) {
  auto channel = streaming("balanced", 1024, 768);
  agent.screenCapture.setDisplays({{kOther, 1280, 1024}, {kStreamed, 1024, 768}, {2, 800, 600}});
  ASSERT_TRUE(changed(channel));
  const auto monitors = agent.output.packets("monitors");
  ASSERT_EQ(monitors.size(), 1u);
  ASSERT_EQ(monitors[0]["monitors"].size(), 3u);
  EXPECT_EQ(monitors[0]["monitors"][0]["id"], 2);
  EXPECT_EQ(channel->displayIndex, 1);

  channel->pictureQuality = "performance";
  agent.spawn(channel, [index = channel->displayIndex](Capture& c) { return c.select(index); });
  ASSERT_TRUE(agent.runUntil([&] { return agent.screenCapture.streams().size() == 2 && !channel->switching; }));
  EXPECT_EQ(agent.screenCapture.lastStream()->filter().display.id, kStreamed);
}

// The streamed display is unplugged and another takes its place in the list:
// until its stream fails, a privacy filter must not name the display now at
// its old index (on X11 that switches the stream to it). A display missing
// only for a moment is found again.
TEST_F(DisplayChange, APrivacyFilterNeverNamesADisplayThatTookTheStreamedOnesPlace) {
  auto channel = streaming("balanced", 1024, 768);
  auto stream = agent.screenCapture.lastStream();
  agent.screenCapture.setDisplays({{3, 800, 600}, {kOther, 1280, 1024}});
  ASSERT_TRUE(changed(channel));
  EXPECT_EQ(agent.output.packets("monitors").size(), 1u);

  agent.spawn(channel, [](Capture& c) {
    return c.advanced({{"type", "advanced"}, {"action", "privacy"}, {"enabled", true}, {"id", "p"}});
  });
  ASSERT_TRUE(agent.runUntil([&] { return !agent.output.packets("advancedResult").empty(); }));
  EXPECT_FALSE(agent.output.packets("advancedResult")[0]["ok"].get<bool>());
  EXPECT_TRUE(stream->filterUpdates().empty()) << "a filter for display " << stream->filterUpdates()[0].display.id;
  EXPECT_TRUE(channel->privacyWindows.empty());
}

TEST_F(DisplayChange, AStreamedDisplayMissingForAMomentIsFollowedWhenItIsBack) {
  auto channel = streaming("balanced", 1024, 768);
  agent.screenCapture.setDisplays({{kOther, 1280, 1024}});
  ASSERT_TRUE(changed(channel));
  agent.screenCapture.setDisplays({{2, 640, 480}, {kStreamed, 1024, 768}, {kOther, 1280, 1024}});
  ASSERT_TRUE(changed(channel));
  EXPECT_EQ(channel->displayIndex, 1);
  EXPECT_EQ(agent.screenCapture.streams().size(), 1u) << "the stream followed its display by itself";
  agent.spawn(channel, [](Capture& c) {
    return c.advanced({{"type", "advanced"}, {"action", "privacy"}, {"enabled", true}, {"id", "p"}});
  });
  ASSERT_TRUE(agent.runUntil([&] { return !agent.output.packets("advancedResult").empty(); }));
  ASSERT_EQ(agent.screenCapture.lastStream()->filterUpdates().size(), 1u);
  EXPECT_EQ(agent.screenCapture.lastStream()->filterUpdates()[0].display.id, kStreamed);
}

TEST_F(DisplayChange, AChangeDuringASetUpIsLookedAtOnceTheSetUpIsOver) {
  auto channel = streaming("balanced", 1920, 1080);
  agent.screenCapture.hold(Call::startCapture);
  channel->pictureQuality = "performance";
  agent.spawn(channel, [](Capture& c) { return c.select(0); });
  ASSERT_TRUE(agent.runUntil([&] { return agent.screenCapture.waiting(Call::startCapture) == 1; }));

  // The set-up under way was built for 1920x1080.
  setDisplays({{kStreamed, 1024, 768}, {kOther, 1280, 1024}}, {0, 0, 1024, 768});
  agent.spawn(channel, [](Capture& c) { return c.displaysChanged(); });
  agent.runFor(std::chrono::milliseconds(20));
  EXPECT_EQ(agent.screenCapture.streams().size(), 2u) << "nothing happens while the set-up holds the channel";

  agent.screenCapture.answerAtOnce(Call::startCapture);
  ASSERT_TRUE(agent.screenCapture.release(Call::startCapture));
  ASSERT_TRUE(agent.runUntil([&] { return agent.screenCapture.streams().size() == 3 && !channel->switching; }));
  auto stream = agent.screenCapture.lastStream();
  EXPECT_TRUE(stream->running());
  EXPECT_EQ(stream->configuration().width, 960);
  EXPECT_EQ(stream->configuration().height, 720);
  EXPECT_EQ(channel->frameBounds(), (Rect{0, 0, 1024, 768}));
  EXPECT_EQ(agent.output.packets("monitors").size(), 1u);
}

// A channel waiting to set its interrupted stream up again holds no stream
// but is not idle: a change then is looked at once the recovery is over, as
// during any set-up, or the host would keep a catalogue with a display that
// is gone.
TEST_F(DisplayChange, AChangeWhileARecoveryWaitsIsLookedAtOnceItIsOver) {
  auto channel = streaming("balanced", 1024, 768);
  agent.screenCapture.lastStream()->fail({platform::kStreamErrorDomain, -3805, "interrupted"});
  ASSERT_TRUE(agent.runUntil([&] { return channel->capture == nullptr && channel->switching; }));

  setDisplays({{kStreamed, 1024, 768}}, {0, 0, 1024, 768});
  agent.spawn(channel, [](Capture& c) { return c.displaysChanged(); });
  ASSERT_TRUE(agent.runUntil([&] { return channel->capture != nullptr && !channel->switching; }));
  agent.runFor(std::chrono::milliseconds(20));

  EXPECT_TRUE(agent.screenCapture.lastStream()->running());
  auto monitors = agent.output.packets("monitors");
  ASSERT_EQ(monitors.size(), 1u) << "the change was lost";
  EXPECT_EQ(monitors[0]["monitors"].size(), 1u);
  EXPECT_EQ(channel->displays.size(), 1u);
}

TEST_F(DisplayChange, AnIdleOrStoppingChannelDoesNotLook) {
  setDisplays({{kStreamed, 1024, 768}}, {0, 0, 1024, 768});
  auto idle = agent.makeChannel();
  auto stopping = streaming("balanced", 1024, 768);
  stopping->stop();
  const int before = agent.screenCapture.calls(Call::shareableContent);
  for (const auto& channel : {idle, stopping}) {
    agent.spawn(channel, [](Capture& c) { return c.displaysChanged(); });
  }
  agent.runFor(std::chrono::milliseconds(20));
  EXPECT_EQ(agent.screenCapture.calls(Call::shareableContent), before);
  EXPECT_EQ(agent.output.packets("monitors").size(), 0u);
}

TEST_F(DisplayChange, ACatalogueThatCannotBeReadOrIsEmptyLeavesTheStreamAsItIs) {
  auto channel = streaming("balanced", 1024, 768);
  auto stream = agent.screenCapture.lastStream();
  agent.screenCapture.failNext(Call::shareableContent, {platform::kStreamErrorDomain, -3805, "gone"});
  ASSERT_TRUE(changed(channel));
  agent.screenCapture.setDisplays({});
  ASSERT_TRUE(changed(channel));

  EXPECT_EQ(agent.screenCapture.lastStream(), stream);
  EXPECT_TRUE(stream->running());
  EXPECT_TRUE(agent.output.lines().empty());
  EXPECT_EQ(channel->displays.size(), 2u);
}

TEST_F(DisplayChange, ANewStreamThatFailsToStartIsReportedAfterTheNewCatalogue) {
  auto channel = streaming("balanced", 1024, 768);
  setDisplays({{kStreamed, 1920, 1080}, {kOther, 1280, 1024}}, {0, 0, 1920, 1080});
  agent.screenCapture.failNext(Call::startCapture, {platform::kStreamErrorDomain, -3801, "refused"});
  ASSERT_TRUE(changed(channel));
  EXPECT_EQ(agent.output.types(), (std::vector<std::string>{"monitors", "error"}));
  EXPECT_EQ(agent.output.packets("error")[0]["code"], -3801);
  EXPECT_FALSE(channel->switching);
}

// A stream interrupted while its own set-up still waits for its start: the
// set-up ends while the recovery it caused has yet to run. The channel waits
// to recover all the same, so a change then must not find it idle.
struct InterruptedSetUpCase {
  const char* name;
  // Leaves the channel's current set-up waiting for its stream's start.
  void (*beginSetUp)(SimAgent&, const std::shared_ptr<Capture>&);
};
void PrintTo(const InterruptedSetUpCase& c, std::ostream* out) { *out << c.name; }

class ChangeWhileASetUpOutlivedByItsRecovery : public DisplayChange,
                                               public ::testing::WithParamInterface<InterruptedSetUpCase> {};

TEST_P(ChangeWhileASetUpOutlivedByItsRecovery, IsLookedAtOnceTheRecoveryIsOver) {
  auto channel = streaming("balanced", 1024, 768);
  agent.screenCapture.hold(Call::startCapture);
  GetParam().beginSetUp(agent, channel);
  ASSERT_TRUE(agent.runUntil([&] { return agent.screenCapture.waiting(Call::startCapture) == 1; }));
  const auto before = channel->interruptionRecoveries;
  agent.screenCapture.lastStream()->fail({platform::kStreamErrorDomain, -3805, "interrupted"});
  ASSERT_TRUE(agent.runUntil([&] { return channel->interruptionRecoveries == before + 1; }));
  agent.screenCapture.answerAtOnce(Call::startCapture);
  ASSERT_TRUE(agent.screenCapture.release(Call::startCapture));
  agent.runFor(std::chrono::milliseconds(20));
  ASSERT_EQ(channel->capture, nullptr);
  EXPECT_TRUE(channel->switching) << "the set-up's end let go of the channel while its recovery waits";

  const auto streamsBefore = agent.screenCapture.streams().size();
  setDisplays({{kStreamed, 1280, 800}, {kOther, 1280, 1024}}, {0, 0, 1280, 800});
  agent.spawn(channel, [](Capture& c) { return c.displaysChanged(); });
  ASSERT_TRUE(agent.runUntil([&] {
    return agent.screenCapture.streams().size() >= streamsBefore + 2 && !channel->switching;
  })) << "the change was lost";
  agent.runFor(std::chrono::milliseconds(20));

  auto stream = agent.screenCapture.lastStream();
  EXPECT_EQ(channel->capture, stream);
  EXPECT_TRUE(stream->running());
  EXPECT_EQ(stream->filter().display, (Display{kStreamed, 1280, 800}));
  EXPECT_EQ(agent.screenCapture.runningStreams(), 1);
  const auto monitors = agent.output.packets("monitors");
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0]["monitors"][0]["width"], 1280);
  EXPECT_EQ(channel->frameBounds(), (Rect{0, 0, 1280, 800}));
}

INSTANTIATE_TEST_SUITE_P(
    SetUps, ChangeWhileASetUpOutlivedByItsRecovery,
    ::testing::Values(
        InterruptedSetUpCase{"APresetChange",
                             [](SimAgent& agent, const std::shared_ptr<Capture>& channel) {
                               channel->pictureQuality = "quality";
                               agent.spawn(channel, [](Capture& c) { return c.select(0); });
                             }},
        // A second interruption, while the first recovery's stream starts.
        InterruptedSetUpCase{"ARecovery",
                             [](SimAgent& agent, const std::shared_ptr<Capture>&) {
                               agent.screenCapture.lastStream()->fail(
                                   {platform::kStreamErrorDomain, -3805, "interrupted"});
                             }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
