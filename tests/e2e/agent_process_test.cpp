// The agent binary (on the simulated desktop) over pipes, as the host runs it:
// how each way of ending agent mode ends the process, and which mode the
// command line selects.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/process.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane {
namespace agent_process_test {
namespace {

using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::ProcessExit;
using corvane::testing::SpawnOptions;
using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

const std::string kAgent = CORVANE_BIN_DIR "/CorvaneNativeSim";
const std::string kChannel = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";

SpawnOptions withArgs(std::vector<std::string> args) {
  SpawnOptions options;
  options.args = std::move(args);
  return options;
}

std::string describe(const std::optional<ProcessExit>& exit) {
  if (!exit) return "still running";
  return "code " + std::to_string(exit->code) + " signal " + std::to_string(exit->signal);
}

// Every line of `text` as JSON; a line that is not JSON fails the test.
std::vector<Json> packets(const std::string& text) {
  std::vector<Json> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "output ends inside a line: " << text.substr(at);
      break;
    }
    Json line = Json::parse(text.substr(at, end - at), nullptr, false);
    EXPECT_TRUE(line.is_object()) << text.substr(at, end - at);
    out.push_back(std::move(line));
    at = end + 1;
  }
  return out;
}

std::size_t countOfType(const std::vector<Json>& lines, const std::string& type) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.value("type", "") == type;
  return n;
}

double secondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

TEST(AgentProcess, ExitsWithZeroAtTheEndOfInput) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--multi-capture"}}) {
    ChildProcess agent(kAgent, withArgs(args));
    agent.closeStdin();
    const auto exit = agent.waitForExit(3s);
    EXPECT_TRUE(exit && exit->exitedWith(0)) << describe(exit);
  }
}

TEST(AgentProcess, ExitsWithZeroAtAMalformedLineWhileInputStaysOpen) {
  const std::string bad[] = {"{\"type\":\n", "\n", "[1,2]\n", "{\"type\":\"\xC3\x28\"}\n",
                             "{\"type\":\"key\",\"pad\":\"" + std::string(24'000, 'x') + "\"}\n",
                             std::string("{\"type\":\"heartbeat\"}") + '\0' + " garbage\n"};
  for (const std::string& line : bad) {
    ChildProcess agent(kAgent, withArgs({"--multi-capture"}));
    ASSERT_TRUE(agent.writeStdin("{\"type\":\"heartbeat\"}\n" + line));
    const auto exit = agent.waitForExit(3s);
    EXPECT_TRUE(exit && exit->exitedWith(0)) << describe(exit) << " after " << line.substr(0, 40);
  }
}

TEST(AgentProcess, KeepsReadingAfterALineOfExactly23999Bytes) {
  ChildProcess agent(kAgent, withArgs({"--multi-capture"}));
  std::string line = "{\"type\":\"key\",\"pad\":\"\"}";
  line.insert(line.size() - 2, 23'999 - line.size(), 'x');
  ASSERT_TRUE(agent.writeStdin(line + "\r\n"));
  EXPECT_FALSE(agent.waitForExit(500ms)) << "a line within the limit ended agent mode";
  agent.closeStdin();
  const auto exit = agent.waitForExit(3s);
  EXPECT_TRUE(exit && exit->exitedWith(0)) << describe(exit);
}

TEST(AgentProcess, SingleCaptureExitsWithOneFourToFiveSecondsAfterTheLastHeartbeat) {
  ChildProcess agent(kAgent);
  // Keep it alive past the first checks, then fall silent.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(agent.writeStdin("{\"type\":\"heartbeat\"}\n"));
  const auto lastHeartbeat = SteadyClock::now();
  const auto exit = agent.waitForExit(8s);
  const double silence = secondsSince(lastHeartbeat);
  ASSERT_TRUE(exit && exit->exitedWith(1)) << describe(exit);
  EXPECT_GT(silence, 4.0);
  EXPECT_LT(silence, 5.5);  // 5 s, and room for a loaded machine
}

TEST(AgentProcess, SingleCaptureWithoutAnyHeartbeatExitsWithOneWithinFiveSeconds) {
  const auto start = SteadyClock::now();
  ChildProcess agent(kAgent);
  // Whatever else the host sends, only "heartbeat" renews the channel.
  ASSERT_TRUE(agent.writeStdin("{\"type\":\"cursorMode\",\"mode\":\"hide\"}\n{\"type\":\"pointer\"}\n"));
  const auto exit = agent.waitForExit(8s);
  const double lived = secondsSince(start);
  ASSERT_TRUE(exit && exit->exitedWith(1)) << describe(exit);
  EXPECT_GT(lived, 4.0);
  EXPECT_LT(lived, 5.5);
}

TEST(AgentProcess, SingleCaptureStopExitsWithZeroWithoutChannelStopped) {
  ChildProcess agent(kAgent);
  ASSERT_TRUE(agent.writeStdin("{\"type\":\"stop\"}\n"));
  const auto exit = agent.waitForExit(3s);
  EXPECT_TRUE(exit && exit->exitedWith(0)) << describe(exit);
  EXPECT_EQ(countOfType(packets(agent.readStdoutToEnd()), "channelStopped"), 0u);
}

TEST(AgentProcess, MultiCaptureOutlivesASilentChannelAndReportsItStopped) {
  ChildProcess agent(kAgent, withArgs({"--multi-capture"}));
  ASSERT_TRUE(agent.writeStdin("{\"type\":\"start\",\"channel\":\"" + kChannel + "\"}\n"));
  // The channel falls silent: it is stopped within five seconds, the process lives on.
  std::optional<std::string> line;
  const auto deadline = SteadyClock::now() + 7s;
  bool stopped = false;
  while (!stopped && (line = agent.readStdoutLine(std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - SteadyClock::now())))) {
    Json packet = Json::parse(*line, nullptr, false);
    stopped = packet.value("type", "") == "channelStopped";
    if (stopped) {
      EXPECT_EQ(packet.value("channel", ""), kChannel);
    }
  }
  EXPECT_TRUE(stopped) << "no channelStopped";
  EXPECT_FALSE(agent.waitForExit(200ms)) << "multi-capture mode ended with its last channel";
  agent.closeStdin();
  const auto exit = agent.waitForExit(3s);
  EXPECT_TRUE(exit && exit->exitedWith(0)) << describe(exit);
}

TEST(AgentProcess, MultiCaptureStopReportsChannelStoppedWithTheNameAsSent) {
  ChildProcess agent(kAgent, withArgs({"--multi-capture"}));
  std::string upper = kChannel;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(agent.writeStdin("{\"type\":\"start\",\"channel\":\"" + upper + "\"}\n{\"type\":\"stop\",\"channel\":\"" +
                               upper + "\"}\n{\"type\":\"stop\",\"channel\":\"" + kChannel + "\"}\n"));
  std::optional<std::string> line;
  bool stopped = false;
  while (!stopped && (line = agent.readStdoutLine(3s))) {
    Json packet = Json::parse(*line, nullptr, false);
    if (packet.value("type", "") == "channelStopped") {
      stopped = true;
      EXPECT_EQ(packet.value("channel", ""), upper);
    }
  }
  EXPECT_TRUE(stopped);
  agent.closeStdin();
  const auto exit = agent.waitForExit(3s);
  ASSERT_TRUE(exit && exit->exitedWith(0)) << describe(exit);
  // The lower-case name was never started, so its "stop" reached nothing.
  EXPECT_EQ(countOfType(packets(agent.readStdoutToEnd()), "channelStopped"), 0u);
}

struct OneShotCase {
  const char* name;
  std::vector<std::string> args;
};

class AgentCommandLine : public ::testing::TestWithParam<OneShotCase> {};

TEST_P(AgentCommandLine, RunsTheOneShotModeAndEndsWithoutWaitingForInput) {
  ChildProcess agent(kAgent, withArgs(GetParam().args));
  // Standard input stays open: only a one-shot mode ends by itself this soon.
  const auto exit = agent.waitForExit(3s);
  ASSERT_TRUE(exit) << "still running: agent mode was entered";
  EXPECT_TRUE(exit->exitedWith(0)) << describe(exit);
  for (const Json& line : packets(agent.readStdoutToEnd())) EXPECT_FALSE(line.contains("type")) << line.dump();
}

INSTANTIATE_TEST_SUITE_P(Options, AgentCommandLine,
                         ::testing::Values(OneShotCase{"PermissionsWithMultiCapture", {"--permissions", "--multi-capture"}},
                                           OneShotCase{"MultiCaptureWithPermissions", {"--multi-capture", "--permissions"}},
                                           OneShotCase{"ClipboardRead", {"--clipboard-files-read"}},
                                           OneShotCase{"PrintPdfWithAnOptionAsPath", {"--print-pdf", "--permissions"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AgentCommandLine, FourArgumentsWithPrintPdfSecondRunAgentMode) {
  ChildProcess agent(kAgent, withArgs({"--print-pdf", "/tmp/a.pdf", "/tmp/b.pdf"}));
  EXPECT_FALSE(agent.waitForExit(500ms)) << "a one-shot mode ran";
  agent.closeStdin();
  const auto exit = agent.waitForExit(3s);
  EXPECT_TRUE(exit && exit->exitedWith(0)) << describe(exit);
}

// Runs the agent with standard output a pipe nobody reads any more (its read
// end closed before the start), standard input empty, and answers how it
// ended: the exit status, or 128 plus the signal that killed it.
int statusWithoutAReader(const std::vector<std::string>& args) {
  int out[2];
  int in[2];
  if (::pipe(out) != 0 || ::pipe(in) != 0) return -1;
  ::close(out[0]);
  ::close(in[1]);
  std::vector<std::string> argv = {kAgent};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, kAgent.c_str(), &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A host that stops listening makes the result line a failed write, not a
// signal: every mode still ends the way its rules say (exclusive audio gives
// its device back on the way).
TEST(AgentCommandLine, EveryModeEndsWithZeroWhenTheHostNoLongerReadsItsOutput) {
  const std::vector<std::vector<std::string>> modes = {
      {"--permissions"}, {"--clipboard-files-read"}, {"--clipboard-files-write"},
      {"--print-pdf", "/nonexistent.pdf"}, {"--exclusive-audio"}, {}, {"--multi-capture"}};
  for (const auto& args : modes) {
    EXPECT_EQ(statusWithoutAReader(args), 0) << (args.empty() ? "agent mode" : args[0]);
  }
}

}  // namespace
}  // namespace agent_process_test
}  // namespace corvane
