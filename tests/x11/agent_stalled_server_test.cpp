// The agent binary on an X server that stops answering (SIGSTOP) or is
// restarted, as the host sees it: end of input and heartbeat expiry still end
// the agent in their time, a short stall is survived, a long one is a lost
// server, the one-shot jobs still answer, and a restarted server is found by
// the next "start". Every line the agent wrote must be one JSON object.

#include "tests/support/process.hpp"
#include "tests/x11/agent_session.hpp"
#include "tests/x11/test_window.hpp"
#include "tests/x11/xvfb.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace corvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kChannelA = "6f1c8a52-3d4e-4b7a-9c1d-2e3f4a5b6c7d";
const std::string kChannelB = "0a9b8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d";

// Each line of `text` is one JSON object, and the text ends with a line feed.
void expectJsonLines(const std::string& text) {
  if (text.empty()) return;
  EXPECT_EQ(text.back(), '\n') << "the last line was cut";
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto packet = json::parse(line, nullptr, false);
    EXPECT_TRUE(!packet.is_discarded() && packet.is_object()) << line.substr(0, 200);
  }
}

class AgentOnAStalledServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(xvfb_.running()); }
  // Before the client and the agent let go of it: a stopped server would
  // hold up whatever still talks to it.
  void TearDown() override { xvfb_.resume(); }

  void startStreaming(testing::AgentSession& agent, std::optional<std::string> channel = std::nullopt) {
    json command = {{"type", "start"}, {"control", true}, {"audio", false}};
    if (channel) command["channel"] = *channel;
    agent.send(command);
    ASSERT_TRUE(agent.next("monitors"));
    ASSERT_TRUE(agent.next("frame"));
  }

  // Everything the agent wrote, including what came after the last read.
  void expectEveryLineIsJson(testing::AgentSession& agent) {
    EXPECT_TRUE(agent.malformed().empty()) << agent.malformed().front().substr(0, 200);
    expectJsonLines(agent.process().readStdoutToEnd(2s));
  }

  testing::Xvfb xvfb_{1280, 720};
  testing::TestClient client_;
};

TEST_F(AgentOnAStalledServer, EndOfInputEndsTheAgentWhileTheServerIsStopped) {
  testing::AgentSession agent;
  startStreaming(agent);
  xvfb_.stop();
  // Long enough for the pointer poll and the frame reports to be waiting on it.
  std::this_thread::sleep_for(500ms);
  agent.process().closeStdin();
  auto exit = agent.process().waitForExit(3s);
  ASSERT_TRUE(exit) << "the agent did not end at the end of its input";
  EXPECT_TRUE(exit->exitedWith(0));
  expectEveryLineIsJson(agent);
}

TEST_F(AgentOnAStalledServer, AnAgentStartedOnAStoppedServerStillEndsAtTheEndOfItsInput) {
  xvfb_.stop();
  testing::AgentSession agent;
  agent.send({{"type", "start"}, {"control", true}, {"audio", false}});
  agent.process().closeStdin();
  auto exit = agent.process().waitForExit(4s);
  ASSERT_TRUE(exit) << "the agent did not end at the end of its input";
  EXPECT_TRUE(exit->exitedWith(0));
  expectEveryLineIsJson(agent);
}

TEST_F(AgentOnAStalledServer, HeartbeatExpiryEndsTheAgentWithStatusOneWhileTheServerIsStopped) {
  testing::AgentSession agent;
  startStreaming(agent);
  xvfb_.stop();
  agent.send({{"type", "heartbeat"}});
  const auto lastHeartbeat = Clock::now();
  auto exit = agent.process().waitForExit(8s);
  ASSERT_TRUE(exit) << "the agent outlived its heartbeat";
  EXPECT_TRUE(exit->exitedWith(1));
  // The check runs every second and removes a channel silent for more than 4 s.
  const auto after = Clock::now() - lastHeartbeat;
  EXPECT_GE(after, 4s);
  EXPECT_LT(after, 6s);
  expectEveryLineIsJson(agent);
}

TEST_F(AgentOnAStalledServer, AServerThatAnswersAgainAfterAShortStallKeepsStreaming) {
  auto window = client_.createWindow(100, 100, 200, 200, 0x0000ff);
  testing::AgentSession agent;
  startStreaming(agent);
  xvfb_.stop();
  agent.collect(1500ms);  // heartbeats go on meanwhile
  xvfb_.resume();
  client_.fill(window, 0xffffff);
  bool white = false;
  for (int i = 0; i < 20 && !white; ++i) {
    auto packet = agent.next("frame");
    ASSERT_TRUE(packet) << "no frame after the server answered again";
    auto frame = testing::decodeFrame(*packet);
    ASSERT_TRUE(frame);
    white = testing::near(frame->rgbAt(frame->width * 150 / 1280, frame->height * 150 / 720), 0xffffff);
  }
  EXPECT_TRUE(white);
  // Its cursor reports come back too: the questions behind them connect again.
  EXPECT_TRUE(agent.next("cursor"));
  for (const json& packet : agent.seen()) EXPECT_NE(packet["type"], "error") << packet;
  agent.process().closeStdin();
  auto exit = agent.process().waitForExit(3s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exitedWith(0));
  expectEveryLineIsJson(agent);
}

TEST_F(AgentOnAStalledServer, AServerSilentForMoreThanFiveSecondsIsALostServer) {
  testing::AgentSession agent;
  startStreaming(agent);
  const auto stopped = Clock::now();
  xvfb_.stop();
  auto error = agent.next("error", 9s);
  ASSERT_TRUE(error) << "no failure for a server that stopped answering";
  EXPECT_EQ((*error)["code"], -3805);
  EXPECT_GE(Clock::now() - stopped, 5s);
  // The agent is still at the host's command: end of input ends it.
  agent.process().closeStdin();
  auto exit = agent.process().waitForExit(3s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exitedWith(0));
  expectEveryLineIsJson(agent);
}

TEST_F(AgentOnAStalledServer, OneShotJobsAnswerWithTheRefusalAfterABoundedWait) {
  struct Case {
    std::vector<std::string> args;
    json answer;
  };
  const std::vector<Case> cases{
      {{"--permissions"}, {{"screen", false}, {"accessibility", false}}},
      {{"--print-pdf", "/nonexistent/document.pdf"}, {{"ok", false}}},
  };
  xvfb_.stop();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto run = testing::runProcess(CORVANE_BIN_DIR "/CorvaneNative", "", {c.args, {}}, 6s);
    ASSERT_TRUE(run.exit) << "the job did not end";
    EXPECT_TRUE(run.exit->exitedWith(0));
    expectJsonLines(run.out);
    EXPECT_EQ(json::parse(run.out, nullptr, false), c.answer) << run.out;
  }
}

TEST_F(AgentOnAStalledServer, TheFirstStartAfterTheServerWasRestartedWorks) {
  testing::AgentSession agent({"--multi-capture"});
  startStreaming(agent, kChannelA);
  // Gone first, long enough for the agent to find out and fail to connect
  // again: the channel reports the lost server.
  xvfb_.kill();
  bool lost = false;
  for (int i = 0; i < 50 && !lost; ++i) {
    auto error = agent.next("error", 10s);
    if (!error) break;
    lost = error->value("channel", "") == kChannelA && (*error)["code"] == -3805;
  }
  ASSERT_TRUE(lost);
  ASSERT_TRUE(xvfb_.restart());

  agent.send({{"type", "start"}, {"channel", kChannelB}, {"control", true}, {"audio", false}});
  bool monitors = false, frame = false;
  const auto deadline = Clock::now() + 8s;
  while (!(monitors && frame) && Clock::now() < deadline) {
    auto packet = agent.collect(200ms);
    for (const json& p : packet) {
      if (p.value("channel", "") != kChannelB) continue;
      EXPECT_NE(p["type"], "error") << p;
      if (p["type"] == "monitors") monitors = true;
      if (p["type"] == "frame") frame = true;
    }
  }
  EXPECT_TRUE(monitors);
  EXPECT_TRUE(frame);
  agent.process().closeStdin();
  auto exit = agent.process().waitForExit(3s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exitedWith(0));
  expectEveryLineIsJson(agent);
}

}  // namespace
}  // namespace corvane
