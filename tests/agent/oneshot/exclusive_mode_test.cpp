#include "agent/audio/exclusive_mode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "agent/base64.hpp"
#include "platform/clock.hpp"
#include "platform/sim/audio_output_sim.hpp"
#include "tests/agent/oneshot/output_capture.hpp"
#include "tests/agent/oneshot/pipe.hpp"

namespace corvane {
namespace exclusive_mode_test {
namespace {

using namespace std::chrono_literals;
using platform::kNoHogOwner;
using platform::ProcessId;
using platform::sim::SimAudioOutput;

const ProcessId kSelf = static_cast<ProcessId>(::getpid());
constexpr std::uint64_t kSecond = 1'000'000'000ull;

std::string pcmLine(std::size_t bytes) {
  std::vector<std::uint8_t> chunk(bytes, 0x11);
  return R"({"type":"pcm","data":")" + base64Encode(chunk) + R"("})";
}

// A heartbeat padded with an ignored key to exactly `bytes` bytes.
std::string heartbeatOfLength(std::size_t bytes) {
  const std::string head = R"({"type":"heartbeat","pad":")";
  const std::string tail = R"("})";
  return head + std::string(bytes - head.size() - tail.size(), 'p') + tail;
}

// A watchdog on a manual clock: it has expired once the clock has passed a
// full delay since the last arming.
class ManualWatchdog final : public Watchdog {
 public:
  explicit ManualWatchdog(platform::ManualClock& clock) : clock_(clock) {}
  void arm() override {
    ++arms;
    armedAt_ = clock_.nowNanoseconds();
    armed_ = true;
  }
  void cancel() override { armed_ = false; }
  bool expired() const { return armed_ && clock_.nowNanoseconds() - armedAt_ >= 4 * kSecond; }

  int arms = 0;

 private:
  platform::ManualClock& clock_;
  std::uint64_t armedAt_ = 0;
  bool armed_ = false;
};

class ExclusiveAudioLine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(player.open()); }

  SimAudioOutput output;
  ExclusiveAudio player{output};
  platform::ManualClock clock;
  ManualWatchdog watchdog{clock};
};

TEST_F(ExclusiveAudioLine, EveryMalformedOrUnexpectedLineEndsTheMode) {
  const std::string lines[] = {
      "",
      "not json",
      "[1,2]",
      R"("heartbeat")",
      "null",
      "{}",
      R"({"type":5})",
      R"({"type":null})",
      R"({"type":"Stop"})",
      R"({"type":"heartbeat" )",
      R"({"type":"audio","data":"AAAA"})",
      R"({"type":"stop"})",
      R"({"type":"pcm"})",
      R"({"type":"pcm","data":5})",
      R"({"type":"pcm","data":["AAAA"]})",
      R"({"type":"pcm","data":"AAAA!AAA"})",
      R"({"type":"pcm","data":"AAAA AAA="})",
      R"({"type":"pcm","data":"AAAAAA"})",
      R"({"type":"pcm","data":""})",
      pcmLine(6),
      pcmLine(2),
      pcmLine(16388),
      "{\"type\":\"pcm\xff\"}",
      heartbeatOfLength(24001),
      std::string(12000, '[') + std::string(12000, ']'),
      // A NUL is not JSON: the object before it does not make the line valid.
      std::string(R"({"type":"heartbeat"})") + std::string(1, '\0') + " garbage",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.substr(0, 60));
    EXPECT_FALSE(handleExclusiveAudioLine(line, player, watchdog));
  }
  EXPECT_EQ(watchdog.arms, 0);
  EXPECT_EQ(output.enqueuedBytes(), 0u);
}

TEST_F(ExclusiveAudioLine, PlaysAcceptedChunksAndIgnoresOtherKeys) {
  EXPECT_TRUE(handleExclusiveAudioLine(pcmLine(4), player, watchdog));
  EXPECT_TRUE(handleExclusiveAudioLine(pcmLine(16384), player, watchdog));
  EXPECT_TRUE(handleExclusiveAudioLine(R"({"data":"AAECAw==","seq":7,"type":"pcm"})", player, watchdog));
  EXPECT_EQ(output.lastEnqueued(), (std::vector<std::uint8_t>{0, 1, 2, 3}));
  EXPECT_EQ(output.enqueuedBytes(), 4u + 16384u + 4u);
  EXPECT_EQ(watchdog.arms, 0);  // audio is no sign of life
}

TEST_F(ExclusiveAudioLine, OnlyAHeartbeatReArmsTheWatchdog) {
  EXPECT_TRUE(handleExclusiveAudioLine(R"({"type":"heartbeat"})", player, watchdog));
  EXPECT_TRUE(handleExclusiveAudioLine(R"({"type":"heartbeat","extra":[1,2]})", player, watchdog));
  EXPECT_EQ(watchdog.arms, 2);
}

TEST_F(ExclusiveAudioLine, ALineOfExactly24000BytesIsHandledAndOneMoreEndsTheMode) {
  ASSERT_EQ(heartbeatOfLength(24000).size(), 24000u);
  EXPECT_TRUE(handleExclusiveAudioLine(heartbeatOfLength(24000), player, watchdog));
  EXPECT_FALSE(handleExclusiveAudioLine(heartbeatOfLength(24001), player, watchdog));
  EXPECT_EQ(watchdog.arms, 1);
}

TEST_F(ExclusiveAudioLine, TheThirteenthChunkAheadOfPlaybackEndsTheMode) {
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(handleExclusiveAudioLine(pcmLine(16384), player, watchdog)) << i;
  EXPECT_FALSE(handleExclusiveAudioLine(pcmLine(16384), player, watchdog));
}

TEST_F(ExclusiveAudioLine, HeartbeatsEveryThreeSecondsKeepTheModeAliveAndAudioAloneDoesNot) {
  watchdog.arm();  // as the mode does once it is ready
  for (int i = 0; i < 20; ++i) {
    clock.advance(3 * kSecond);
    ASSERT_FALSE(watchdog.expired()) << i;
    ASSERT_TRUE(handleExclusiveAudioLine(R"({"type":"heartbeat"})", player, watchdog));
  }
  for (int i = 0; i < 3; ++i) {
    clock.advance(kSecond);
    ASSERT_TRUE(handleExclusiveAudioLine(pcmLine(64), player, watchdog));
    output.completePlayback(1);
  }
  EXPECT_FALSE(watchdog.expired());
  clock.advance(kSecond);
  EXPECT_TRUE(watchdog.expired());
}

// Runs the whole mode on a thread of its own, as the process would, reading
// from a pipe the test writes to.
class ExclusiveAudioModeRun {
 public:
  explicit ExclusiveAudioModeRun(SimAudioOutput& output) : output_(output) {}
  ~ExclusiveAudioModeRun() {
    pipe.closeWriteEnd();
    if (result_.valid()) result_.wait();
  }

  void start(int stop = -1) {
    started = std::chrono::steady_clock::now();
    ExclusiveAudioOptions options;
    options.input = pipe.readEnd;
    options.stop = stop;
    options.exitProcess = [this](int status) {
      exitedAfter = std::chrono::steady_clock::now() - started;
      ownerAtExit = output_.hogOwner();
      exitStatus = status;
    };
    result_ = std::async(std::launch::async, [this, options] { return runExclusiveAudio(output_, options); });
  }

  // The mode's own return, or nothing when it is still running after
  // `limit` (the input is then closed so that it ends).
  std::optional<int> returned(std::chrono::seconds limit = 10s) {
    if (result_.wait_for(limit) != std::future_status::ready) {
      pipe.closeWriteEnd();
      result_.wait();
      return std::nullopt;
    }
    return result_.get();
  }

  testing::Pipe pipe;
  std::atomic<int> exitStatus{-1};
  std::atomic<ProcessId> ownerAtExit{0};
  std::chrono::steady_clock::duration exitedAfter{};
  std::chrono::steady_clock::time_point started;

 private:
  SimAudioOutput& output_;
  std::future<int> result_;
};

TEST(ExclusiveAudioMode, ADeviceHeldElsewhereIsReportedNotReadyWithoutReadingInput) {
  testing::OutputCapture capture;
  SimAudioOutput output;
  output.holdByOtherProcess(4242);
  ExclusiveAudioModeRun run(output);
  run.pipe.write(R"({"type":"heartbeat"})" "\n");
  run.start();
  EXPECT_EQ(run.returned(), 0);
  EXPECT_THAT(capture.lines(), ::testing::ElementsAre("{\"ready\":false}\n"));
  EXPECT_EQ(run.pipe.unread(), "{\"type\":\"heartbeat\"}\n");
  EXPECT_EQ(output.hogOwner(), 4242);
  EXPECT_EQ(run.exitStatus, -1);
}

TEST(ExclusiveAudioMode, StopGivesTheDeviceBackAndWritesOnlyTheReadyLine) {
  testing::OutputCapture capture;
  SimAudioOutput output;
  ExclusiveAudioModeRun run(output);
  run.pipe.write(pcmLine(64) + "\n" R"({"type":"heartbeat"})" "\r\n" + pcmLine(128) + "\n" +
                 R"({"type":"stop"})" "\n" + pcmLine(256) + "\n");
  run.start();
  EXPECT_EQ(run.returned(), 0);
  EXPECT_THAT(capture.lines(), ::testing::ElementsAre("{\"ready\":true}\n"));
  EXPECT_EQ(output.enqueuedBytes(), 64u + 128u);
  EXPECT_EQ(output.hogOwner(), kNoHogOwner);
  EXPECT_FALSE(output.queueAlive());
  EXPECT_EQ(run.exitStatus, -1);
}

TEST(ExclusiveAudioMode, TheEndOfInputEndsTheModeInOrder) {
  testing::OutputCapture capture;
  SimAudioOutput output;
  ExclusiveAudioModeRun run(output);
  run.pipe.write(pcmLine(16));  // the last line needs no line feed
  run.pipe.closeWriteEnd();
  run.start();
  EXPECT_EQ(run.returned(), 0);
  EXPECT_EQ(output.enqueuedBytes(), 16u);
  EXPECT_EQ(output.hogOwner(), kNoHogOwner);
}

// A termination signal makes the stop descriptor readable while the mode
// waits for its next line: it ends as at the end of input.
TEST(ExclusiveAudioMode, AStopRequestWhileWaitingForInputGivesTheDeviceBack) {
  testing::OutputCapture capture;
  SimAudioOutput output;
  ExclusiveAudioModeRun run(output);
  testing::Pipe stop;
  run.pipe.write(pcmLine(16) + "\n");  // input stays open after it
  run.start(stop.readEnd);
  std::this_thread::sleep_for(50ms);
  EXPECT_NE(output.hogOwner(), kNoHogOwner);
  stop.write("x");
  EXPECT_EQ(run.returned(3s), 0);
  EXPECT_EQ(output.enqueuedBytes(), 16u);
  EXPECT_EQ(output.hogOwner(), kNoHogOwner);
}

TEST(ExclusiveAudioMode, EachMalformedLineEndsTheModeAndGivesTheDeviceBack) {
  const std::string lines[] = {
      "",
      "not json",
      "[]",
      R"({"type":5})",
      R"({"type":"Stop"})",
      R"({"type":"pcm"})",
      R"({"type":"pcm","data":12})",
      R"({"type":"pcm","data":"not base64"})",
      pcmLine(6),
      pcmLine(16388),
      heartbeatOfLength(24001),
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.substr(0, 60));
    testing::OutputCapture capture;
    SimAudioOutput output;
    ExclusiveAudioModeRun run(output);
    // The input stays open: only the line itself can end the mode.
    run.pipe.write(R"({"type":"heartbeat"})" "\n" + line + "\n");
    run.start();
    EXPECT_EQ(run.returned(), 0);
    EXPECT_EQ(output.hogOwner(), kNoHogOwner);
    EXPECT_FALSE(output.queueAlive());
    EXPECT_EQ(run.exitStatus, -1);
  }
}

TEST(ExclusiveAudioMode, ThirteenChunksFasterThanPlaybackEndTheMode) {
  testing::OutputCapture capture;
  SimAudioOutput output;  // nothing plays until the test says so
  ExclusiveAudioModeRun run(output);
  for (int i = 0; i < 13; ++i) run.pipe.write(pcmLine(16384) + "\n");
  run.start();
  EXPECT_EQ(run.returned(), 0);
  EXPECT_EQ(output.enqueuedBytes(), 12u * 16384u);
  EXPECT_EQ(output.hogOwner(), kNoHogOwner);
}

TEST(ExclusiveAudioModeConcurrency, SilenceAfterReadyEndsTheProcessWithStatusOneAfterFourSeconds) {
  testing::OutputCapture capture;
  SimAudioOutput output;
  ExclusiveAudioModeRun run(output);
  run.pipe.write(pcmLine(64) + "\n");  // audio does not count as a sign of life
  run.start();
  for (int waited = 0; run.exitStatus == -1 && waited < 10000; waited += 10) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_GE(run.exitedAfter, 4s);
  EXPECT_LT(run.exitedAfter, 8s);
  EXPECT_EQ(run.ownerAtExit, kSelf);  // the watchdog ends the process as it stands
  EXPECT_THAT(capture.lines(), ::testing::ElementsAre("{\"ready\":true}\n"));
  run.pipe.closeWriteEnd();
  EXPECT_EQ(run.returned(), 0);
}

}  // namespace
}  // namespace exclusive_mode_test
}  // namespace corvane
