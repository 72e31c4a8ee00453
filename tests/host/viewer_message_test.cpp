// What a browser may send: checked fields become agent commands; anything
// else is refused (and the host disconnects the browser).

#include "host/core/viewer_message.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::host {
namespace {

using nlohmann::json;
using K = ViewerAction::Kind;

TEST(HostViewerMessage, GoodMessagesBecomeAgentCommands) {
  struct Case {
    std::string in;
    K kind;
    json command;  // null: no agent line
  } cases[] = {
      {R"({"type":"heartbeat"})", K::Heartbeat, nullptr},
      {R"({"type":"key","code":"KeyA","action":"down"})", K::Input, {{"type", "key"}, {"code", "KeyA"}, {"action", "down"}}},
      {R"({"type":"key","code":"ShiftLeft","action":"up"})", K::Input, {{"type", "key"}, {"code", "ShiftLeft"}, {"action", "up"}}},
      {R"({"type":"pointer","x":0,"y":1,"button":2,"action":"down"})", K::Input,
       {{"type", "pointer"}, {"x", 0.0}, {"y", 1.0}, {"button", 2}, {"action", "down"}}},
      {R"({"type":"pointer","x":0.25,"y":0.5,"button":0,"action":"move"})", K::Input,
       {{"type", "pointer"}, {"x", 0.25}, {"y", 0.5}, {"button", 0}, {"action", "move"}}},
      {R"({"type":"wheel","delta":-1200})", K::Input, {{"type", "wheel"}, {"delta", -1200}}},
      {R"({"type":"advanced","id":"p1","action":"privacy","enabled":true})", K::Advanced,
       {{"type", "advanced"}, {"id", "p1"}, {"action", "privacy"}, {"enabled", true}}},
      {R"({"type":"advanced","action":"inputBlock","enabled":false})", K::Advanced,
       {{"type", "advanced"}, {"id", ""}, {"action", "inputBlock"}, {"enabled", false}}},
      {R"({"type":"monitor","index":1})", K::Monitor, {{"type", "monitor"}, {"index", 1}}},
      {R"({"type":"quality","quality":"performance"})", K::Quality, {{"type", "quality"}, {"quality", "performance"}}},
      {R"({"type":"cursorMode","mode":"hide"})", K::Cursor, {{"type", "cursorMode"}, {"mode", "hide"}}},
      {R"({"type":"cursorMode","mode":"show"})", K::Cursor, {{"type", "cursorMode"}, {"mode", "show"}}},
      // Extra members, a "channel" among them, never reach the agent.
      {R"({"type":"wheel","delta":100,"channel":"x","stop":true})", K::Input, {{"type", "wheel"}, {"delta", 100}}},
  };
  for (const auto& c : cases) {
    auto a = parseViewerMessage(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->kind, c.kind) << c.in;
    if (c.command.is_null()) {
      EXPECT_TRUE(a->agentLine.empty());
      continue;
    }
    ASSERT_FALSE(a->agentLine.empty());
    EXPECT_EQ(a->agentLine.back(), '\n');
    EXPECT_EQ(a->agentLine.find('\n'), a->agentLine.size() - 1) << "one line only";
    EXPECT_EQ(json::parse(a->agentLine), c.command) << c.in;
  }
}

TEST(HostViewerMessage, BadMessagesAreRefused) {
  const char* cases[] = {
      "",
      "not json",
      "[1,2]",
      R"("heartbeat")",
      R"({"type":"start","control":true})",  // the host alone starts and stops
      R"({"type":"stop"})",
      R"({"type":"advancedReset"})",
      R"({"type":5})",
      R"({"code":"KeyA","action":"down"})",
      R"({"type":"key","code":"KeyA"})",
      R"({"type":"key","code":"Key A","action":"down"})",
      R"({"type":"key","code":"KeyA\n{\"type\":\"stop\"}","action":"down"})",
      R"({"type":"key","code":"KeyA","action":"press"})",
      R"({"type":"pointer","x":1.0001,"y":0,"button":0,"action":"move"})",
      R"({"type":"pointer","x":-0.01,"y":0,"button":0,"action":"move"})",
      R"({"type":"pointer","x":0.5,"y":0.5,"button":3,"action":"down"})",
      R"({"type":"pointer","x":0.5,"y":0.5,"button":1.5,"action":"down"})",
      R"({"type":"pointer","x":"0.5","y":0.5,"button":0,"action":"move"})",
      R"({"type":"pointer","x":0.5,"y":0.5,"action":"move"})",
      R"({"type":"wheel","delta":1201})",
      R"({"type":"wheel","delta":18446744073709551615})",
      R"({"type":"wheel","delta":1.5})",
      R"({"type":"advanced","action":"privacy"})",
      R"({"type":"advanced","action":"other","enabled":true})",
      R"({"type":"monitor","index":-1})",
      R"({"type":"quality","quality":"best"})",
      R"({"type":"cursorMode","mode":"blink"})",
      R"({"type":"cursorMode"})",
  };
  for (const char* c : cases) EXPECT_FALSE(parseViewerMessage(c)) << c;
  std::string big = R"({"type":"heartbeat","pad":")" + std::string(kMaxViewerMessage, 'x') + "\"}";
  EXPECT_FALSE(parseViewerMessage(big));
}

}  // namespace
}  // namespace corvane::host
