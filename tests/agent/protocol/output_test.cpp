#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "agent/protocol.hpp"

namespace corvane {
namespace {

// Collects what the output path writes, line by line.
class CapturedOutput {
 public:
  CapturedOutput() {
    setOutputSinkForTesting([this](std::string_view line) { text_.append(line); });
  }
  ~CapturedOutput() { setOutputSinkForTesting({}); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

TEST(PacketOutput, WritesOneCompactLineEndingInALineFeed) {
  CapturedOutput out;
  emitPacket({{"type", "error"}, {"message", "two\nlines"}});
  const std::string& text = out.text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "exactly one line feed: " << text;
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(Packet::parse(text), (Packet{{"type", "error"}, {"message", "two\nlines"}}));
}

struct RejectedCase {
  const char* name;
  Packet packet;
};

class RejectedPacket : public ::testing::TestWithParam<RejectedCase> {};

TEST_P(RejectedPacket, WritesNothingNotEvenALineFeed) {
  CapturedOutput out;
  emitPacket(GetParam().packet);
  EXPECT_EQ(out.text(), "");
  emitPacket({{"type", "heartbeat"}});  // and the path still works afterwards
  EXPECT_EQ(out.text(), "{\"type\":\"heartbeat\"}\n");
}

INSTANTIATE_TEST_SUITE_P(
    Packets, RejectedPacket,
    ::testing::Values(
        RejectedCase{"NotANumber", {{"type", "cursor"}, {"x", std::nan("")}}},
        RejectedCase{"Infinity", {{"type", "cursor"}, {"x", std::numeric_limits<double>::infinity()}}},
        RejectedCase{"NestedNotANumber", {{"type", "audio"}, {"samples", {1.0, std::nan("")}}}},
        RejectedCase{"InvalidUtf8Value", {{"type", "error"}, {"message", "bad \xC3\x28 byte"}}},
        RejectedCase{"InvalidUtf8Key", {{"type", "error"}, {"\xFF", "x"}}},
        RejectedCase{"TruncatedUtf8", {{"type", "windowFocus"}, {"title", "caf\xC3"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Points standard output at a pipe for the duration of a test and drains it
// on a thread, so the real write path (partial writes included) is exercised.
class StdoutPipe {
 public:
  StdoutPipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    readEnd_ = fds[0];
    drain_ = std::thread([this] {
      char buffer[65536];
      ssize_t n;
      while ((n = ::read(readEnd_, buffer, sizeof buffer)) > 0) text_.append(buffer, static_cast<size_t>(n));
    });
  }
  // Restores standard output and returns all that was written to it.
  std::string finish() {
    // Lines leave through the output queue's writer; all of them must have
    // reached the pipe before it is swapped out.
    EXPECT_TRUE(waitForOutput(std::chrono::seconds(10)));
    ::dup2(saved_, STDOUT_FILENO);  // closes the pipe's last write end
    ::close(saved_);
    drain_.join();
    ::close(readEnd_);
    return text_;
  }

 private:
  int saved_ = -1;
  int readEnd_ = -1;
  std::thread drain_;
  std::string text_;
};

TEST(OutputConcurrency, TwoThreadsEmittingAtOnceNeverInterleaveTheirLines) {
  // Lines far larger than a pipe's buffer, so every line needs several
  // write calls and the other thread has every chance to cut in.
  constexpr int kLinesPerThread = 20;
  const std::string fillA(100'000, 'a');
  const std::string fillB(80'000, 'b');
  StdoutPipe pipe;
  auto writer = [](const std::string& fill, const char* name) {
    for (int i = 0; i < kLinesPerThread; ++i) emitPacket({{"type", "frame"}, {"from", name}, {"i", i}, {"data", fill}});
  };
  std::thread a(writer, std::cref(fillA), "a");
  std::thread b(writer, std::cref(fillB), "b");
  a.join();
  b.join();
  const std::string text = pipe.finish();

  int next[2] = {0, 0};
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "output ends inside a line";
    Packet line = Packet::parse(text.substr(at, end - at), nullptr, false);
    ASSERT_TRUE(line.is_object()) << "a line holds bytes of another";
    const bool fromA = line["from"] == "a";
    EXPECT_EQ(line["data"], fromA ? fillA : fillB);
    // Each thread's own lines keep their order.
    EXPECT_EQ(line["i"], next[fromA ? 0 : 1]++);
    at = end + 1;
  }
  EXPECT_EQ(next[0], kLinesPerThread);
  EXPECT_EQ(next[1], kLinesPerThread);
}

TEST(OutputConcurrency, EmitLineFromManyThreadsKeepsEveryLineWhole) {
  CapturedOutput out;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      std::string line = "{\"t\":" + std::to_string(t) + "}\n";
      for (int i = 0; i < 500; ++i) emitLine(line);
    });
  }
  for (auto& thread : threads) thread.join();
  std::size_t lines = 0;
  std::size_t at = 0;
  while (at < out.text().size()) {
    std::size_t end = out.text().find('\n', at);
    ASSERT_NE(end, std::string::npos);
    ASSERT_TRUE(Packet::parse(out.text().substr(at, end - at), nullptr, false).is_object());
    ++lines;
    at = end + 1;
  }
  EXPECT_EQ(lines, 8u * 500u);
}

}  // namespace
}  // namespace corvane
