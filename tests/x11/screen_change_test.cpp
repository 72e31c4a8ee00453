// Screens that are not what the stream was made for, on a real X server: a
// monitor that reaches past the edge of the screen, a screen shrunk under a
// monitor while it streams, and a resolution change of the streamed monitor.
// Every line the agent writes must be one JSON object.

#include "tests/x11/agent_session.hpp"
#include "tests/x11/test_window.hpp"
#include "tests/x11/xvfb.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace corvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint32_t kPaint = 0x3080f0;

// The server, a client drawing on it and the agent, made in that order: the
// agent and the client connect to the server that exists when they are made.
class ChangingScreens : public ::testing::Test {
 protected:
  void serve(int width, int height, const std::vector<testing::MonitorLayout>& monitors = {}) {
    initialMode_ = std::to_string(width) + "x" + std::to_string(height);
    xvfb_.emplace(width, height, monitors);
    ASSERT_TRUE(xvfb_->running());
  }
  void connect() {
    client_.emplace();
    agent_.emplace();
  }

  // A mode of `width` x `height` on the server's only output; the timings
  // mean nothing to Xvfb.
  void addMode(int width, int height) {
    const std::string name = std::to_string(width) + "x" + std::to_string(height) + "_test";
    const int hTotal = width + 304, vTotal = height + 30;
    const std::string clock = std::to_string(hTotal * vTotal * 60 / 1000) + "e-3";
    ASSERT_EQ(xvfb_->run({"xrandr", "--newmode", name, clock, std::to_string(width), std::to_string(width + 48),
                          std::to_string(width + 152), std::to_string(hTotal), std::to_string(height),
                          std::to_string(height + 3), std::to_string(height + 7), std::to_string(vTotal)}),
              0);
    ASSERT_EQ(xvfb_->run({"xrandr", "--addmode", "screen", name}), 0);
  }
  // The server's own mode, or one made by addMode().
  void useMode(int width, int height) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string mode = size == initialMode_ ? size : size + "_test";
    ASSERT_EQ(xvfb_->run({"xrandr", "--output", "screen", "--mode", mode, "--fb", size}), 0);
  }

  // The next packet of `type`; every line on the way must parse as a JSON
  // object. Heartbeats are kept up while waiting.
  std::optional<json> next(const std::string& type, std::chrono::milliseconds timeout = 8s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::chrono::steady_clock::now() - lastHeartbeat_ > 1s) {
        agent_->send({{"type", "heartbeat"}});
        lastHeartbeat_ = std::chrono::steady_clock::now();
      }
      auto line = agent_->process().readStdoutLine(200ms);
      if (!line) {
        if (agent_->process().waitForExit(0ms)) return std::nullopt;
        continue;
      }
      json packet = json::parse(*line, nullptr, false);
      EXPECT_TRUE(packet.is_object()) << "not one JSON object: " << line->substr(0, 200);
      if (!packet.is_object()) continue;
      EXPECT_NE(packet.value("type", ""), "error") << packet.dump();
      if (packet.value("type", "") == type) return packet;
    }
    return std::nullopt;
  }

  std::optional<testing::DecodedFrame> nextFrame(std::chrono::milliseconds timeout = 8s) {
    auto packet = next("frame", timeout);
    if (!packet) return std::nullopt;
    return testing::decodeFrame(*packet);
  }

  // The first frame of `width` x `height` within a few frames.
  std::optional<testing::DecodedFrame> frameOfSize(int width, int height) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = nextFrame();
      if (!frame) return std::nullopt;
      if (frame->width == width && frame->height == height) return frame;
      // A picture of the new size only arrives when something changes.
      client_->fill(window_, (frames_++ % 2) ? kPaint : 0x20c040);
    }
    return std::nullopt;
  }

  json start(const char* preset, bool control = false) {
    agent_->send({{"type", "start"}, {"control", control}, {"audio", false}, {"quality", preset}});
    auto monitors = next("monitors");
    EXPECT_TRUE(monitors);
    return monitors.value_or(json::object());
  }

  std::pair<int, int> pointerAt(std::pair<int, int> want) {
    std::pair<int, int> last{-1, -1};
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline && last != want) {
      auto& conn = client_->conn();
      auto reply = conn.reply<xcb_query_pointer_reply_t>(xcb_query_pointer(conn.get(), conn.root()));
      if (reply) last = {reply->root_x, reply->root_y};
      std::this_thread::sleep_for(2ms);
    }
    return last;
  }

  std::string initialMode_;
  std::optional<testing::Xvfb> xvfb_;
  std::optional<testing::TestClient> client_;
  std::optional<testing::AgentSession> agent_;
  std::uint32_t window_ = 0;
  int frames_ = 0;
  std::chrono::steady_clock::time_point lastHeartbeat_ = std::chrono::steady_clock::now();
};

struct PastTheEdgeCase {
  const char* name;
  int screenWidth, screenHeight;
  testing::MonitorLayout monitor;
};
void PrintTo(const PastTheEdgeCase& c, std::ostream* out) { *out << c.name; }

class MonitorPastTheScreenEdge : public ChangingScreens, public ::testing::WithParamInterface<PastTheEdgeCase> {};

TEST_P(MonitorPastTheScreenEdge, StreamsThePartThatExistsWithTheRestBlack) {
  const PastTheEdgeCase& c = GetParam();
  serve(c.screenWidth, c.screenHeight, {c.monitor});
  connect();
  window_ = client_->createWindow(0, 0, c.screenWidth, c.screenHeight, kPaint);
  json monitors = start("quality", /*control=*/false)["monitors"];
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0]["width"], c.monitor.width);

  auto frame = nextFrame();
  ASSERT_TRUE(frame) << "no frame: the grab failed";
  ASSERT_EQ(frame->width, c.monitor.width);
  ASSERT_EQ(frame->height, c.monitor.height);
  // Frame pixel (fx, fy) shows screen pixel (monitor.x + fx, monitor.y + fy).
  const int insideRight = c.screenWidth - c.monitor.x, insideBottom = c.screenHeight - c.monitor.y;
  const std::pair<int, int> painted[] = {{8, 8}, {insideRight - 8, insideBottom - 8}};
  const std::pair<int, int> missing[] = {{insideRight + 8, 8},
                                         {8, insideBottom + 8},
                                         {c.monitor.width - 4, c.monitor.height - 4}};
  for (auto [x, y] : painted) {
    EXPECT_TRUE(testing::near(frame->rgbAt(x, y), kPaint)) << x << "," << y << " " << std::hex << frame->rgbAt(x, y);
  }
  for (auto [x, y] : missing) {
    EXPECT_TRUE(testing::near(frame->rgbAt(x, y), 0, 12)) << x << "," << y << " " << std::hex << frame->rgbAt(x, y);
  }

  // It goes on streaming: a change gives another frame.
  client_->fill(window_, 0x20c040);
  auto changed = nextFrame();
  ASSERT_TRUE(changed);
  EXPECT_TRUE(testing::near(changed->rgbAt(8, 8), 0x20c040));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, MonitorPastTheScreenEdge,
    ::testing::Values(PastTheEdgeCase{"LargerThanTheScreen", 1024, 768, {"big", 0, 0, 1280, 1024}},
                      PastTheEdgeCase{"OverTheBottomRightCorner", 1600, 1000, {"corner", 1000, 500, 1024, 768}}),
    [](const auto& info) { return std::string(info.param.name); });

// A monitor of its own over the output keeps its size when the mode and the
// screen shrink under it: the part of it that no longer exists is black,
// also when only the height shrank (rows changed then all lie above the
// new bottom, and nothing else would read the rows below it again).
class ScreenShrunkUnderAMonitor : public ChangingScreens, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(ScreenShrunkUnderAMonitor, LeavesTheMissingPartBlack) {
  const auto [toWidth, toHeight] = GetParam();
  serve(1920, 1080, {{"fixed", 0, 0, 1920, 1080}});
  addMode(toWidth, toHeight);
  connect();
  window_ = client_->createWindow(0, 0, 1920, 1080, kPaint);
  start("quality");
  auto before = nextFrame();
  ASSERT_TRUE(before);
  ASSERT_EQ(before->width, 1920);

  useMode(toWidth, toHeight);
  client_->fill(window_, 0x20c040);
  const int missingX = toWidth < 1920 ? 1800 : 100;
  std::optional<testing::DecodedFrame> after;
  for (int i = 0; i < 10 && !(after && testing::near(after->rgbAt(missingX, 1000), 0, 12)); ++i) {
    after = nextFrame();
    if (!after) break;
    client_->fill(window_, i % 2 ? kPaint : 0x20c040);
  }
  ASSERT_TRUE(after) << "the stream stopped";
  EXPECT_EQ(after->width, 1920);
  EXPECT_EQ(after->height, 1080);
  EXPECT_TRUE(testing::near(after->rgbAt(missingX, 1000), 0, 12)) << std::hex << after->rgbAt(missingX, 1000);
  EXPECT_FALSE(testing::near(after->rgbAt(500, 400), 0, 12)) << "the part that exists is shown";
}

INSTANTIATE_TEST_SUITE_P(Shrinks, ScreenShrunkUnderAMonitor,
                         ::testing::Values(std::pair{1024, 768}, std::pair{1920, 720}),
                         [](const auto& info) {
                           return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
                         });

struct ResizeCase {
  const char* name;
  const char* preset;
  int fromWidth, fromHeight, toWidth, toHeight;
  int frameWidth, frameHeight;
};
void PrintTo(const ResizeCase& c, std::ostream* out) { *out << c.name; }

class StreamedMonitorResized : public ChangingScreens, public ::testing::WithParamInterface<ResizeCase> {};

TEST_P(StreamedMonitorResized, StreamsAtTheNewSizeReportsItAndMapsPointersOntoIt) {
  const ResizeCase& c = GetParam();
  serve(1920, 1080);  // Xvfb's screen never grows past the size it started with
  addMode(1024, 768);
  useMode(c.fromWidth, c.fromHeight);
  connect();
  window_ = client_->createWindow(0, 0, 1920, 1080, kPaint);
  json monitors = start(c.preset, /*control=*/true)["monitors"];
  ASSERT_EQ(monitors.size(), 1u);
  ASSERT_EQ(monitors[0]["width"], c.fromWidth);
  const auto id = monitors[0]["id"];
  ASSERT_TRUE(nextFrame());

  useMode(c.toWidth, c.toHeight);
  auto reported = next("monitors");
  ASSERT_TRUE(reported) << "no catalogue with the new size";
  ASSERT_EQ((*reported)["monitors"].size(), 1u);
  const json& entry = (*reported)["monitors"][0];
  EXPECT_EQ(entry["id"], id) << "the same monitor";
  EXPECT_EQ(entry["width"], c.toWidth);
  EXPECT_EQ(entry["height"], c.toHeight);
  EXPECT_EQ(entry["name"], "Display " + std::to_string(id.get<std::uint32_t>()) + " \u00b7 " +
                               std::to_string(c.toWidth) + "\u00d7" + std::to_string(c.toHeight));

  ASSERT_TRUE(frameOfSize(c.frameWidth, c.frameHeight)) << "no frame of the new stream size";
  client_->fill(window_, 0x20c040);
  auto later = nextFrame();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->width, c.frameWidth);
  EXPECT_EQ(later->height, c.frameHeight);

  agent_->send({{"type", "pointer"}, {"action", "move"}, {"x", 1}, {"y", 1}, {"button", 0}});
  EXPECT_EQ(pointerAt({c.toWidth - 1, c.toHeight - 1}), (std::pair{c.toWidth - 1, c.toHeight - 1}));
  agent_->send({{"type", "pointer"}, {"action", "move"}, {"x", 0.5}, {"y", 0.5}, {"button", 0}});
  const std::pair middle{c.toWidth / 2, c.toHeight / 2};  // 0.5 of the last pixel, rounded up
  EXPECT_EQ(pointerAt(middle), middle);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StreamedMonitorResized,
    ::testing::Values(ResizeCase{"Grows", "performance", 1024, 768, 1920, 1080, 960, 540},
                      ResizeCase{"Shrinks", "balanced", 1920, 1080, 1024, 768, 1024, 768}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
