// The agent binary (simulated desktop) under hosts that are hard on it: a
// standard output made non-blocking and read slowly or late, a non-blocking
// standard input, and termination signals. Every line the agent writes is
// checked with a JSON parser.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/process.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::ProcessExit;
using corvane::testing::SpawnOptions;
using Json = nlohmann::json;

const std::string kAgent = CORVANE_BIN_DIR "/CorvaneNativeSim";

std::string describe(const std::optional<ProcessExit>& exit) {
  if (!exit) return "still running";
  return "code " + std::to_string(exit->code) + " signal " + std::to_string(exit->signal);
}

// Every line of `text` as JSON: a cut or glued line, or text that ends
// inside a line, fails the test.
std::vector<Json> wholeLines(const std::string& text) {
  std::vector<Json> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "output ends inside a line of " << text.size() - at << " bytes";
      break;
    }
    Json line = Json::parse(text.substr(at, end - at), nullptr, false);
    if (line.is_object()) {
      out.push_back(std::move(line));
    } else {
      ADD_FAILURE() << "not one JSON object: " << text.substr(at, std::min<std::size_t>(100, end - at));
    }
    at = end + 1;
  }
  return out;
}

// A host whose end of the agent's output is non-blocking and one page deep.
SpawnOptions slowHost(std::vector<std::string> args = {}) {
  SpawnOptions options;
  options.args = std::move(args);
  options.nonBlockingStdout = true;
  options.stdoutPipeBytes = 4096;
  return options;
}

// "advanced" commands the simulated desktop refuses at once, each answered
// by one "advancedResult" that carries the command's id back: control lines
// of `idBytes` bytes, numbered from 0.
std::string advancedCommands(int count, std::size_t idBytes) {
  std::string input;
  for (int i = 0; i < count; ++i) {
    std::string id = std::to_string(i) + ":";
    id.resize(idBytes, 'i');
    input += Json{{"type", "advanced"}, {"id", id}, {"action", "unknown"}}.dump() + "\n";
  }
  return input;
}

int idNumber(const Json& result) { return std::stoi(result["id"].get<std::string>()); }

TEST(AgentSlowHost, ANonBlockingOutputReadSlowlyGetsEveryControlLineWholeAndInOrder) {
  ChildProcess agent(kAgent, slowHost());
  constexpr int kCommands = 300;
  ASSERT_TRUE(agent.writeStdinWithoutReading("{\"type\":\"heartbeat\"}\n" + advancedCommands(kCommands, 4000)));
  std::string text;
  int results = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (results < kCommands && std::chrono::steady_clock::now() < deadline) {
    // A reader far slower than the agent: 1.5 kB, then a pause.
    text += agent.readStdoutSome(1500, 1s);
    std::this_thread::sleep_for(1ms);
    results = 0;
    for (std::size_t at = text.find("advancedResult"); at != std::string::npos; at = text.find("advancedResult", at + 1)) {
      ++results;
    }
  }
  agent.closeStdin();
  const auto exit = agent.waitForExit(5s);
  EXPECT_TRUE(exit && exit->exitedWith(0)) << describe(exit);
  text += agent.readStdoutToEnd(1s);

  int next = 0;
  for (const Json& line : wholeLines(text)) {
    if (line.value("type", "") != "advancedResult") continue;
    EXPECT_EQ(idNumber(line), next++) << "a result was lost";
  }
  EXPECT_EQ(next, kCommands);
}

TEST(AgentSlowHost, AReaderThatStopsReadingLeavesTheAgentAbleToEndAtTheEndOfInput) {
  // Nothing is read while the agent answers, on an ordinary blocking pipe:
  // once it is full the main loop must still take commands and end when
  // they end, instead of sitting in a write.
  SpawnOptions options = slowHost();
  options.nonBlockingStdout = false;
  ChildProcess agent(kAgent, options);
  ASSERT_TRUE(agent.writeStdinWithoutReading("{\"type\":\"heartbeat\"}\n" + advancedCommands(200, 4000)));
  agent.closeStdin();
  // A host that never reads again: the exit waits a bounded time for it.
  const auto exit = agent.waitForExitWithoutReading(5s);
  EXPECT_TRUE(exit && exit->exitedWith(0)) << describe(exit);
}

TEST(AgentSlowHost, AReaderThatComesLateAtTheExitFindsOnlyWholeLines) {
  for (int run = 0; run < 4; ++run) {
    ChildProcess agent(kAgent, slowHost());
    ASSERT_TRUE(agent.writeStdinWithoutReading("{\"type\":\"heartbeat\"}\n" + advancedCommands(40, 20000)));
    agent.closeStdin();  // the agent ends with most of its answers still to write
    std::this_thread::sleep_for(100ms);
    std::string text;
    while (agent.stdoutOpen()) text += agent.readStdoutSome(65536, 3s);
    const auto exit = agent.waitForExit(5s);
    EXPECT_TRUE(exit && exit->exitedWith(0)) << describe(exit);
    int previous = -1;
    for (const Json& line : wholeLines(text)) {
      if (line.value("type", "") != "advancedResult") continue;
      EXPECT_GT(idNumber(line), previous);
      previous = idNumber(line);
    }
    EXPECT_GE(previous, 0) << "the line in progress at the exit was not finished";
  }
}

struct NonBlockingInputCase {
  const char* name;
  std::vector<std::string> args;
};

class AgentNonBlockingInput : public ::testing::TestWithParam<NonBlockingInputCase> {};

// A host that made the agent's standard input non-blocking and has sent
// nothing yet: that is not the end of input.
TEST_P(AgentNonBlockingInput, WaitsForTheHostInsteadOfTakingEagainAsTheEnd) {
  SpawnOptions options;
  options.args = GetParam().args;
  options.nonBlockingStdin = true;
  ChildProcess agent(kAgent, options);
  EXPECT_FALSE(agent.waitForExit(400ms)) << "an empty non-blocking input was taken as its end";
  agent.closeStdin();
  const auto exit = agent.waitForExit(5s);
  EXPECT_TRUE(exit && exit->exitedWith(0)) << describe(exit);
}

INSTANTIATE_TEST_SUITE_P(Modes, AgentNonBlockingInput,
                         ::testing::Values(NonBlockingInputCase{"SingleCapture", {}},
                                           NonBlockingInputCase{"MultiCapture", {"--multi-capture"}},
                                           NonBlockingInputCase{"ExclusiveAudio", {"--exclusive-audio"}},
                                           NonBlockingInputCase{"ClipboardWrite", {"--clipboard-files-write"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AgentNonBlockingInput, TheClipboardRequestSentLateIsStillRead) {
  SpawnOptions options;
  options.args = {"--clipboard-files-write"};
  options.nonBlockingStdin = true;
  ChildProcess agent(kAgent, options);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(agent.writeStdin("{\"files\":[\"/tmp\"]}\n"));
  EXPECT_EQ(agent.readStdoutLine(3s), "{\"ok\":true}");
  const auto exit = agent.waitForExit(3s);
  EXPECT_TRUE(exit && exit->exitedWith(0)) << describe(exit);
}

struct SignalCase {
  const char* name;
  int signal;
  std::vector<std::string> args;
  std::string expectedOutput;  // everything written after the first line
};

class AgentTerminationSignal : public ::testing::TestWithParam<SignalCase> {};

// A service manager stopping the agent: every mode ends as at the end of
// input, with status 0.
TEST_P(AgentTerminationSignal, EndsTheModeAsTheEndOfInputDoes) {
  const SignalCase& c = GetParam();
  ChildProcess agent(kAgent, SpawnOptions{c.args, {}});
  if (c.args.empty()) {
    ASSERT_TRUE(agent.writeStdin("{\"type\":\"start\",\"control\":true}\n{\"type\":\"heartbeat\"}\n"));
  }
  if (c.args == std::vector<std::string>{"--exclusive-audio"}) {
    ASSERT_EQ(agent.readStdoutLine(3s), "{\"ready\":true}");
  }
  std::this_thread::sleep_for(200ms);  // the mode is waiting for input now
  agent.kill(c.signal);
  const auto exit = agent.waitForExit(3s);
  EXPECT_TRUE(exit && exit->exitedWith(0)) << describe(exit);
  const std::string rest = agent.readStdoutToEnd(1s);
  wholeLines(rest);
  if (!c.expectedOutput.empty()) {
    EXPECT_EQ(rest, c.expectedOutput);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, AgentTerminationSignal,
    ::testing::Values(SignalCase{"TermInSingleCapture", SIGTERM, {}, ""},
                      SignalCase{"IntInSingleCapture", SIGINT, {}, ""},
                      SignalCase{"HupInSingleCapture", SIGHUP, {}, ""},
                      SignalCase{"TermInMultiCapture", SIGTERM, {"--multi-capture"}, ""},
                      SignalCase{"TermInExclusiveAudio", SIGTERM, {"--exclusive-audio"}, ""},
                      SignalCase{"HupInExclusiveAudio", SIGHUP, {"--exclusive-audio"}, ""},
                      SignalCase{"TermInClipboardWrite", SIGTERM, {"--clipboard-files-write"}, "{\"ok\":false}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
