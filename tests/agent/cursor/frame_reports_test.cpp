#include <gtest/gtest.h>

#include "tests/support/sim_agent.hpp"

namespace corvane {
namespace frame_reports_test {
namespace {

using platform::Point;
using platform::Rect;
using platform::WindowListEntry;
using platform::sim::SimScreenCapture;
using testing::SimAgent;

constexpr const char* kName = "0B7A59A1-3C2D-4E5F-8A9B-0C1D2E3F4A5B";
constexpr std::int64_t kApp = 812;

// Display 1 at the origin (1512x982) and display 2 to its right; the
// frontmost application has one window on display 1 and the pointer rests
// there too.
class FrameReports : public ::testing::Test {
 protected:
  void SetUp() override {
    agent.useTwoDisplays();
    agent.desktop.setFrontmostApplication(kApp);
    agent.desktop.setWindows(std::vector<WindowListEntry>{{kApp, 0, Rect{378, 0, 756, 491}}});
    agent.desktop.setPointer(Point{756, 491});
  }

  // Starts a session, sends one complete frame and returns what followed it.
  std::vector<std::string> typesAfterOneFrame(const std::shared_ptr<Capture>& channel) {
    EXPECT_TRUE(agent.startSession(channel));
    agent.output.clear();
    EXPECT_TRUE(agent.screenCapture.lastStream()->deliver(SimScreenCapture::solidFrame(16, 16, 10, 20, 30)));
    SimAgent::drain(channel->queue);
    return agent.output.types();
  }

  SimAgent agent;
};

TEST_F(FrameReports, EveryFrameIsFollowedByTheFocusAndThenTheCursor) {
  auto channel = agent.makeChannel(kName);
  ASSERT_EQ(typesAfterOneFrame(channel), (std::vector<std::string>{"frame", "windowFocus", "cursor"}));
  const auto packets = agent.output.packets();
  EXPECT_EQ(packets[1], (nlohmann::json{{"type", "windowFocus"},
                                        {"channel", kName},
                                        {"x", 0.5},
                                        {"y", 0.25},
                                        {"bounds", {{"left", 0.25}, {"top", 0.0}, {"width", 0.5}, {"height", 0.5}}}}));
  EXPECT_EQ(packets[2], (nlohmann::json{{"type", "cursor"}, {"channel", kName}, {"x", 0.5}, {"y", 0.5}}));

  // Sent again with the next frame although nothing changed.
  agent.output.clear();
  ASSERT_TRUE(agent.screenCapture.lastStream()->deliver(SimScreenCapture::solidFrame(16, 16, 10, 20, 30)));
  SimAgent::drain(channel->queue);
  EXPECT_EQ(agent.output.types(), (std::vector<std::string>{"frame", "windowFocus", "cursor"}));
}

TEST_F(FrameReports, APointerTheStreamSawWithTheFrameIsTheOneReported) {
  // The desktop's pointer rests in the middle of display 1 throughout; one
  // frame after the other in the same session.
  struct Case {
    const char* name;
    Point seen;
    std::vector<std::string> types;
    std::optional<std::pair<double, double>> cursor;
  };
  const Case cases[] = {
      {"on the streamed display", Point{378, 245.5}, {"frame", "windowFocus", "cursor"}, std::pair{0.25, 0.25}},
      {"on another display", Point{1600, 10}, {"frame", "windowFocus"}, std::nullopt},
  };
  auto channel = agent.makeChannel(kName);
  ASSERT_TRUE(agent.startSession(channel));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent.output.clear();
    auto sample = SimScreenCapture::solidFrame(16, 16, 10, 20, 30);
    sample.pointer = c.seen;
    ASSERT_TRUE(agent.screenCapture.lastStream()->deliver(sample));
    SimAgent::drain(channel->queue);
    ASSERT_EQ(agent.output.types(), c.types);
    if (c.cursor) {
      EXPECT_EQ(agent.output.packets()[2],
                (nlohmann::json{{"type", "cursor"}, {"channel", kName}, {"x", c.cursor->first}, {"y", c.cursor->second}}));
    }
  }
}

TEST_F(FrameReports, APointerOnAnotherDisplayGivesNoCursorButTheFocusStillGoesOut) {
  agent.desktop.setPointer(Point{1600, 10});
  EXPECT_EQ(typesAfterOneFrame(agent.makeChannel()), (std::vector<std::string>{"frame", "windowFocus"}));
}

TEST_F(FrameReports, WithoutAFrontmostApplicationOnlyTheCursorFollows) {
  agent.desktop.setFrontmostApplication(std::nullopt);
  EXPECT_EQ(typesAfterOneFrame(agent.makeChannel()), (std::vector<std::string>{"frame", "cursor"}));
}

TEST_F(FrameReports, WithoutWindowListOrPointerLocationOnlyTheFrameGoesOut) {
  agent.desktop.setWindows(std::nullopt);
  agent.desktop.setPointer(std::nullopt);
  EXPECT_EQ(typesAfterOneFrame(agent.makeChannel()), (std::vector<std::string>{"frame"}));
}

TEST_F(FrameReports, ADisplayWithoutBoundsGivesNeitherReport) {
  agent.screenCapture.setDisplayBounds(1, Rect{0, 0, 0, 0});
  EXPECT_EQ(typesAfterOneFrame(agent.makeChannel()), (std::vector<std::string>{"frame"}));
}

TEST_F(FrameReports, AChannelWithoutAStreamReportsNothing) {
  auto channel = agent.makeChannel();
  channel->emitCursor();
  EXPECT_TRUE(agent.output.lines().empty());
  EXPECT_EQ(agent.desktop.windowListReads(), 0);
}

}  // namespace
}  // namespace frame_reports_test
}  // namespace corvane

namespace corvane {
namespace frame_reports_test {
namespace {

class FrameReportsConcurrency : public FrameReports {};

TEST_F(FrameReportsConcurrency, ReportsFollowEachFrameWhileTheMainLoopPollsTheCursor) {
  auto channel = agent.makeChannel(kName);
  ASSERT_TRUE(agent.startSession(channel));
  agent.output.clear();
  auto stream = agent.screenCapture.lastStream();
  constexpr int kFrames = 40;
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(stream->deliver(SimScreenCapture::solidFrame(8, 8, 1, 2, 3)));
  // Meanwhile the pointer moves and the cursor poll runs on the main loop.
  for (int i = 0; i < 200; ++i) {
    agent.desktop.setPointer(Point{static_cast<double>(i), 10});
    channel->cursorMode = (i / 20) % 2 ? "movement" : "hide";
    channel->refreshCursor();
    agent.runReady();
    agent.clock.advance(100'000'000);
  }
  SimAgent::drain(channel->queue);

  const auto types = agent.output.types();
  std::vector<std::string> frames;
  for (const auto& type : types) {
    if (type == "frame" || type == "windowFocus" || type == "cursor") frames.push_back(type);
  }
  ASSERT_EQ(frames.size(), 3u * kFrames);
  for (std::size_t i = 0; i < frames.size(); i += 3) {
    EXPECT_EQ((std::vector<std::string>{frames[i], frames[i + 1], frames[i + 2]}),
              (std::vector<std::string>{"frame", "windowFocus", "cursor"}))
        << i;
  }
  EXPECT_TRUE(agent.output.packets("warning").empty());
}

}  // namespace
}  // namespace frame_reports_test
}  // namespace corvane
