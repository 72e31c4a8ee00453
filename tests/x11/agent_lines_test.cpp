// The agent binary on a real X server under a host that is hard on its
// lines: a non-blocking output read slowly, a reader that comes late when
// the agent ends, and a termination signal while remote input is held.
// Every line is checked with a JSON parser.

#include "tests/x11/test_window.hpp"
#include "tests/x11/xvfb.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <thread>

#include "tests/support/process.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::SpawnOptions;

const std::string kAgent = CORVANE_BIN_DIR "/CorvaneNative";

// Every line as JSON; counts the packets of each type.
std::map<std::string, int> checkLines(const std::string& text) {
  std::map<std::string, int> types;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "output ends inside a line of " << text.size() - at << " bytes";
      break;
    }
    const json line = json::parse(text.substr(at, end - at), nullptr, false);
    if (line.is_object()) {
      ++types[line.value("type", "")];
    } else {
      ADD_FAILURE() << "a cut or glued line: " << text.substr(at, std::min<std::size_t>(80, end - at));
    }
    at = end + 1;
  }
  return types;
}

SpawnOptions nonBlockingHost() {
  SpawnOptions options;
  options.nonBlockingStdout = true;
  options.stdoutPipeBytes = 4096;
  return options;
}

class AgentLinesOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.running());
    window_ = client_.createWindow(100, 100, 600, 400, 0x808080);
  }

  // A picture that keeps changing, so that every sample is a new frame.
  void repaint() {
    client_.fill(window_, (colour_ += 0x101010) & 0xffffff);
    client_.sync();
  }

  static std::string command(const json& packet) { return packet.dump() + "\n"; }

  testing::Xvfb xvfb_{1920, 1080};
  testing::TestClient client_;
  std::uint32_t window_ = 0;
  std::uint32_t colour_ = 0;
};

TEST_F(AgentLinesOnX11, ASlowReaderOfANonBlockingOutputGetsOnlyWholeFramesAndEveryControlLine) {
  ChildProcess agent(kAgent, nonBlockingHost());
  ASSERT_TRUE(agent.writeStdinWithoutReading(command({{"type", "start"}, {"quality", "quality"}})));
  std::string text;
  const auto until = std::chrono::steady_clock::now() + 3s;
  auto heartbeat = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    repaint();
    // Far slower than the stream: 2 kB, then a pause.
    text += agent.readStdoutSome(2048, 200ms);
    std::this_thread::sleep_for(2ms);
    if (std::chrono::steady_clock::now() - heartbeat > 1s) {
      ASSERT_TRUE(agent.writeStdinWithoutReading(command({{"type", "heartbeat"}})));
      heartbeat = std::chrono::steady_clock::now();
    }
  }
  agent.closeStdin();
  while (agent.stdoutOpen()) text += agent.readStdoutSome(65536, 3s);
  const auto exit = agent.waitForExit(5s);
  EXPECT_TRUE(exit && exit->exitedWith(0));
  const auto types = checkLines(text);
  EXPECT_EQ(types.count("monitors") ? types.at("monitors") : 0, 1);
  EXPECT_GE(types.count("frame") ? types.at("frame") : 0, 2);
}

TEST_F(AgentLinesOnX11, AReaderThatComesLateAtTheExitFindsTheLastFrameWhole) {
  for (int run = 0; run < 4; ++run) {
    // An ordinary blocking pipe, one page deep, so that a frame line is
    // always larger than what the pipe holds.
    SpawnOptions options;
    options.stdoutPipeBytes = 4096;
    ChildProcess agent(kAgent, options);
    ASSERT_TRUE(agent.writeStdin(command({{"type", "start"}, {"quality", "quality"}})));
    int frames = 0;
    while (frames < 3) {
      repaint();
      auto line = agent.readStdoutLine(3s);
      ASSERT_TRUE(line);
      frames += line->find("\"frame\"") != std::string::npos;
    }
    // A frame is on its way, stuck in the full pipe, when the input ends;
    // the host reads again only 100 ms later.
    repaint();
    std::this_thread::sleep_for(100ms);
    agent.closeStdin();
    std::this_thread::sleep_for(100ms);
    const std::string rest = agent.readStdoutToEnd(5s);
    const auto exit = agent.waitForExit(5s);
    EXPECT_TRUE(exit && exit->exitedWith(0));
    checkLines(rest);
  }
}

TEST_F(AgentLinesOnX11, ATerminationSignalWhileStreamingReleasesHeldInputAndExitsWithZero) {
  client_.focus(window_);
  ChildProcess agent(kAgent);
  ASSERT_TRUE(agent.writeStdin(command({{"type", "start"}, {"control", true}})));
  bool streaming = false;
  for (int i = 0; i < 50 && !streaming; ++i) {
    repaint();
    auto line = agent.readStdoutLine(3s);
    ASSERT_TRUE(line);
    streaming = line->find("\"frame\"") != std::string::npos;
  }
  ASSERT_TRUE(streaming);

  auto isType = [](std::uint8_t type) {
    return [type](const xcb_generic_event_t& event) { return (event.response_type & 0x7f) == type; };
  };
  ASSERT_TRUE(agent.writeStdin(command({{"type", "key"}, {"code", "ShiftLeft"}, {"action", "down"}})));
  ASSERT_TRUE(client_.waitFor(isType(XCB_KEY_PRESS)));
  ASSERT_TRUE(agent.writeStdin(
      command({{"type", "pointer"}, {"action", "down"}, {"x", 0.2}, {"y", 0.2}, {"button", 0}})));
  ASSERT_TRUE(client_.waitFor(isType(XCB_BUTTON_PRESS)));

  agent.kill(SIGTERM);
  const auto exit = agent.waitForExit(5s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exitedWith(0)) << "code " << exit->code << " signal " << exit->signal;
  checkLines(agent.readStdoutToEnd(1s));
  // The person at the machine is left with no key or button held down.
  EXPECT_TRUE(client_.waitFor(isType(XCB_KEY_RELEASE))) << "the held key was never released";
  EXPECT_TRUE(client_.waitFor(isType(XCB_BUTTON_RELEASE))) << "the held button was never released";
}

}  // namespace
}  // namespace corvane
