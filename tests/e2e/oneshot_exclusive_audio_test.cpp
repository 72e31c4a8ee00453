// The exclusive-audio job of the real agent binary (simulated sound system)
// over pipes, as the host runs it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.hpp"

namespace corvane {
namespace oneshot_exclusive_audio_test {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::SpawnOptions;
using Clock = std::chrono::steady_clock;

const std::string agent = CORVANE_BIN_DIR "/CorvaneNativeSim";

// Base64 of `bytes` bytes of silence: "AAAA" per three zero bytes, padded.
std::string silenceBase64(std::size_t bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes / 3; ++i) text += "AAAA";
  if (bytes % 3 == 1) text += "AA==";
  if (bytes % 3 == 2) text += "AAA=";
  return text;
}

std::string pcmLine(std::size_t bytes) { return R"({"type":"pcm","data":")" + silenceBase64(bytes) + "\"}\n"; }

std::string heartbeatOfLength(std::size_t bytes) {
  const std::string head = R"({"type":"heartbeat","pad":")";
  const std::string tail = R"("})";
  return head + std::string(bytes - head.size() - tail.size(), 'p') + tail + "\n";
}

// A player that has said it is ready.
class ExclusiveAudioBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    spawned = Clock::now();
    child = std::make_unique<ChildProcess>(agent, SpawnOptions{{"--exclusive-audio"}, {}});
    EXPECT_EQ(child->readStdoutLine(), R"({"ready":true})");
    ready = Clock::now();
  }

  // The job is still playing a while after everything written so far.
  bool stillRunning() { return !child->waitForExit(300ms).has_value(); }

  void expectEndsWithStatus(int status, std::chrono::milliseconds limit = 3s) {
    auto exit = child->waitForExit(limit);
    ASSERT_TRUE(exit.has_value()) << "still running";
    EXPECT_TRUE(exit->exitedWith(status)) << "code " << exit->code << " signal " << exit->signal;
    EXPECT_EQ(child->readStdoutToEnd(0ms), "");  // only the ready line, ever
  }

  std::unique_ptr<ChildProcess> child;
  Clock::time_point spawned;  // no later than the watchdog's first arming
  Clock::time_point ready;    // when the ready line was read
};

TEST_F(ExclusiveAudioBinary, PlaysUntilStopAndEndsWithStatusZero) {
  ASSERT_TRUE(child->writeStdin(pcmLine(16384) + R"({"type":"heartbeat"})" "\n" + pcmLine(4)));
  EXPECT_TRUE(stillRunning());
  ASSERT_TRUE(child->writeStdin(R"({"type":"stop"})" "\n"));
  expectEndsWithStatus(0);
}

TEST_F(ExclusiveAudioBinary, TheEndOfInputEndsTheJobWithStatusZero) {
  child->closeStdin();
  expectEndsWithStatus(0);
}

TEST(ExclusiveAudioBinaryLines, EachMalformedLineEndsTheJobWithStatusZero) {
  const std::string lines[] = {
      "\n",
      "not json\n",
      "[1,2]\n",
      R"({"type":5})" "\n",
      R"({"type":"Stop"})" "\n",
      R"({"type":"pcm"})" "\n",
      R"({"type":"pcm","data":7})" "\n",
      R"({"type":"pcm","data":"%%%%"})" "\n",
      pcmLine(6),
      pcmLine(16388),
      heartbeatOfLength(24001),
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.substr(0, 60));
    ChildProcess child(agent, SpawnOptions{{"--exclusive-audio"}, {}});
    ASSERT_EQ(child.readStdoutLine(), R"({"ready":true})");
    ASSERT_TRUE(child.writeStdin(line));  // standard input stays open
    auto exit = child.waitForExit(3s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exitedWith(0));
    EXPECT_EQ(child.readStdoutToEnd(0ms), "");
  }
}

TEST_F(ExclusiveAudioBinary, ALineOfExactly24000BytesIsHandled) {
  ASSERT_TRUE(child->writeStdin(heartbeatOfLength(24000)));
  EXPECT_TRUE(stillRunning());
  ASSERT_TRUE(child->writeStdin(R"({"type":"stop"})" "\n"));
  expectEndsWithStatus(0);
}

TEST_F(ExclusiveAudioBinary, ABurstFarAheadOfPlaybackEndsTheJob) {
  // The product's simulated device plays in real time (85 ms a chunk), so how
  // many chunks get in before the first refusal depends on how fast this
  // machine parses; the exact thirteenth is pinned where playback is held.
  std::string burst;
  for (int i = 0; i < 40; ++i) burst += pcmLine(16384);  // over three seconds of audio at once
  child->writeStdin(burst);  // the job may stop reading halfway
  expectEndsWithStatus(0);
}

// Real time passes in these: the watchdog is a real four-second timer.
TEST_F(ExclusiveAudioBinary, AudioWithoutHeartbeatsEndsTheJobWithStatusOneAfterFourSeconds) {
  for (int second = 1; second <= 3; ++second) {
    std::this_thread::sleep_until(ready + std::chrono::seconds(second));
    ASSERT_TRUE(child->writeStdin(pcmLine(4096)));
  }
  expectEndsWithStatus(1, 5s);
  const auto lasted = Clock::now() - spawned;
  EXPECT_GE(lasted, 4s);
  EXPECT_LT(lasted, 7s);
}

TEST_F(ExclusiveAudioBinary, AHeartbeatAfterThreeSecondsKeepsTheJobPastFour) {
  std::this_thread::sleep_until(ready + 3s);
  ASSERT_TRUE(child->writeStdin(R"({"type":"heartbeat"})" "\n"));
  std::this_thread::sleep_until(ready + 5s);
  EXPECT_TRUE(stillRunning());
  ASSERT_TRUE(child->writeStdin(R"({"type":"stop"})" "\n"));
  expectEndsWithStatus(0);
}

}  // namespace
}  // namespace oneshot_exclusive_audio_test
}  // namespace corvane
