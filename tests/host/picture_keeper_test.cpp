// After an "error", the viewer's next choice of display or quality reaches
// the agent behind a "start" of the same session, until a frame shows the
// picture is back.

#include "host/core/picture_keeper.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <vector>

namespace corvane::host {
namespace {

using nlohmann::json;

std::vector<json> linesOf(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

ViewerAction choice(const char* message) {
  auto action = parseViewerMessage(message);
  EXPECT_TRUE(action) << message;
  return action.value_or(ViewerAction{ViewerAction::Kind::Heartbeat, {}});
}

TEST(HostPictureKeeper, AChoiceGoesAloneWhileThePictureComes) {
  PictureKeeper keeper(true, "balanced");
  EXPECT_FALSE(keeper.lost());
  auto quality = choice(R"({"type":"quality","quality":"performance"})");
  EXPECT_EQ(keeper.linesFor(quality, true), quality.agentLine);
  auto monitor = choice(R"({"type":"monitor","index":1})");
  EXPECT_EQ(keeper.linesFor(monitor, true), monitor.agentLine);
}

TEST(HostPictureKeeper, AfterAnErrorEachChoiceFollowsAStartUntilAFrameComes) {
  struct Case {
    bool control;
    bool audio;
    const char* message;
    const char* startQuality;  // the newest quality chosen, this one included
  } cases[] = {
      {true, true, R"({"type":"quality","quality":"performance"})", "performance"},
      {false, false, R"({"type":"quality","quality":"quality"})", "quality"},
      {true, false, R"({"type":"monitor","index":2})", "balanced"},
  };
  for (const auto& c : cases) {
    PictureKeeper keeper(c.control, "balanced");
    keeper.sawError();
    auto action = choice(c.message);
    auto lines = linesOf(keeper.linesFor(action, c.audio));
    ASSERT_EQ(lines.size(), 2u) << c.message;
    EXPECT_EQ(lines[0], (json{{"type", "start"}, {"control", c.control}, {"audio", c.audio}, {"quality", c.startQuality}}))
        << c.message;
    EXPECT_EQ(lines[1], json::parse(action.agentLine)) << c.message;
    // Still no frame: the next choice gets its own start.
    EXPECT_EQ(linesOf(keeper.linesFor(action, c.audio)).size(), 2u) << c.message;
    keeper.sawFrame();
    EXPECT_EQ(keeper.linesFor(action, c.audio), action.agentLine) << c.message;
  }
}

TEST(HostPictureKeeper, AStartCarriesTheQualityLastChosenBeforeTheError) {
  PictureKeeper keeper(false, "balanced");
  keeper.linesFor(choice(R"({"type":"quality","quality":"performance"})"), false);
  keeper.sawError();
  auto lines = linesOf(keeper.linesFor(choice(R"({"type":"monitor","index":0})"), false));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["quality"], "performance");
}

}  // namespace
}  // namespace corvane::host
