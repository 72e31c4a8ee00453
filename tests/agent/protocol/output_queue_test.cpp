// The output queue against a host that reads slowly, late or not at all,
// with its end of the pipe non-blocking: every line arrives whole, control
// lines all arrive in order, only frames (newest kept) and old audio are
// dropped, and always whole.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "agent/output_queue.hpp"
#include "agent/protocol.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// A pipe whose write end is non-blocking and whose buffer is one page, so it
// is full after a few kilobytes, with a reader that takes small bites.
class SlowPipe {
 public:
  explicit SlowPipe(bool nonBlocking = true) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    readEnd = fds[0];
    writeEnd = fds[1];
    ::fcntl(writeEnd, F_SETPIPE_SZ, 4096);
    if (nonBlocking) ::fcntl(writeEnd, F_SETFL, ::fcntl(writeEnd, F_GETFL) | O_NONBLOCK);
  }
  ~SlowPipe() {
    stopReading();
    if (writeEnd >= 0) ::close(writeEnd);
    ::close(readEnd);
  }

  // Reads `bite` bytes at a time with a pause after each, until the write
  // end is closed.
  void startReading(std::size_t bite = 1500, std::chrono::microseconds pause = 300us) {
    reader_ = std::thread([this, bite, pause] {
      std::vector<char> buffer(bite);
      ssize_t n;
      while ((n = ::read(readEnd, buffer.data(), buffer.size())) > 0) {
        text.append(buffer.data(), static_cast<std::size_t>(n));
        std::this_thread::sleep_for(pause);
      }
    });
  }
  // Closes the write end and waits for the reader to take everything.
  void stopReading() {
    if (writeEnd >= 0) {
      ::close(writeEnd);
      writeEnd = -1;
    }
    if (reader_.joinable()) reader_.join();
  }

  int readEnd = -1;
  int writeEnd = -1;
  std::string text;

 private:
  std::thread reader_;
};

// Every line of `text`, parsed; fails the test on a line that is not a JSON
// object or on text that ends inside a line.
std::vector<Packet> parseLines(const std::string& text) {
  std::vector<Packet> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "the output ends inside a line of " << text.size() - at << " bytes";
      break;
    }
    Packet line = Packet::parse(text.substr(at, end - at), nullptr, false);
    if (!line.is_object()) {
      ADD_FAILURE() << "a cut or glued line: " << text.substr(at, std::min<std::size_t>(80, end - at));
    } else {
      out.push_back(std::move(line));
    }
    at = end + 1;
  }
  return out;
}

std::string line(const Packet& packet) { return packet.dump() + "\n"; }

TEST(OutputConcurrency, ANonBlockingStandardOutputAndASlowReaderGetEveryLineWhole) {
  SlowPipe pipe;
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(pipe.writeEnd, STDOUT_FILENO);
  pipe.startReading();
  constexpr int kLines = 60;
  const std::string fill(20'000, 'x');  // five pipe buffers a line
  auto writer = [&](const char* from) {
    for (int i = 0; i < kLines; ++i) emitPacket({{"type", "error"}, {"from", from}, {"i", i}, {"fill", fill}});
  };
  std::thread a(writer, "a");
  std::thread b(writer, "b");
  a.join();
  b.join();
  EXPECT_TRUE(waitForOutput(20s));
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  pipe.stopReading();

  int next[2] = {0, 0};
  for (const Packet& packet : parseLines(pipe.text)) {
    const int from = packet["from"] == "a" ? 0 : 1;
    EXPECT_EQ(packet["i"], next[from]++) << "a line was lost";
    EXPECT_EQ(packet["fill"], fill);
  }
  EXPECT_EQ(next[0], kLines);
  EXPECT_EQ(next[1], kLines);
}

TEST(OutputQueueConcurrency, ASlowReaderGetsEveryControlLineAndOnlyWholeFramesAndAudio) {
  SlowPipe pipe;
  pipe.startReading();
  OutputQueue queue(pipe.writeEnd);
  constexpr int kControl = 200, kFrames = 60, kAudio = 400;
  const std::string picture(50'000, 'j');
  std::thread control([&] {
    for (int i = 0; i < kControl; ++i) queue.pushControl(line({{"type", "advancedResult"}, {"i", i}}));
  });
  std::thread frames([&] {
    for (int i = 0; i < kFrames; ++i) {
      // A frame and its report are one group: both or neither.
      queue.pushFrame(1, line({{"type", "frame"}, {"i", i}, {"jpeg", picture}}) + line({{"type", "cursor"}, {"i", i}}));
    }
  });
  std::thread audio([&] {
    for (int i = 0; i < kAudio; ++i) queue.pushAudio(1, line({{"type", "audio"}, {"i", i}, {"pcm", "AAAA"}}));
  });
  control.join();
  frames.join();
  audio.join();
  EXPECT_TRUE(queue.flush(20s, 5s, false));
  const auto counts = queue.counts();
  pipe.stopReading();

  int nextControl = 0, frameCount = 0, audioCount = 0, lastFrame = -1, lastAudio = -1;
  std::optional<int> reportDue;
  for (const Packet& packet : parseLines(pipe.text)) {
    const std::string type = packet["type"];
    const int i = packet["i"];
    if (reportDue) {
      EXPECT_EQ(type, "cursor") << "a frame's report did not follow it";
      EXPECT_EQ(i, *reportDue);
      reportDue.reset();
      continue;
    }
    if (type == "advancedResult") {
      EXPECT_EQ(i, nextControl++) << "a control line was lost or moved";
    } else if (type == "frame") {
      EXPECT_GT(i, lastFrame) << "frames out of order";
      EXPECT_EQ(packet["jpeg"], picture);
      lastFrame = i;
      ++frameCount;
      reportDue = i;
    } else if (type == "audio") {
      EXPECT_GT(i, lastAudio);
      lastAudio = i;
      ++audioCount;
    } else {
      ADD_FAILURE() << "unexpected " << type;
    }
  }
  EXPECT_EQ(nextControl, kControl);
  EXPECT_EQ(lastFrame, kFrames - 1) << "the newest frame is kept";
  EXPECT_EQ(frameCount + static_cast<int>(counts.framesReplaced), kFrames);
  EXPECT_EQ(lastAudio, kAudio - 1);
  EXPECT_EQ(audioCount + static_cast<int>(counts.audioDropped), kAudio);
  EXPECT_FALSE(counts.broken);
}

TEST(OutputQueueConcurrency, AReaderThatStopsReadingNeverHoldsUpTheProducers) {
  // A blocking pipe nobody reads yet: the writer is stuck in write() once
  // the pipe is full, and producers must still return at once.
  SlowPipe pipe(/*nonBlocking=*/false);
  OutputQueue queue(pipe.writeEnd);
  const std::string picture(30'000, 'j');
  auto produced = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) {
      queue.pushControl(line({{"type", "error"}, {"i", i}}));
      queue.pushFrame(7, line({{"type", "frame"}, {"i", i}, {"jpeg", picture}}));
    }
  });
  ASSERT_EQ(produced.wait_for(10s), std::future_status::ready) << "a producer waited for the reader";

  pipe.startReading(65536, 0us);
  EXPECT_TRUE(queue.flush(20s, 5s, false));
  pipe.stopReading();
  int control = 0, lastFrame = -1;
  for (const Packet& packet : parseLines(pipe.text)) {
    if (packet["type"] == "error") {
      EXPECT_EQ(packet["i"], control++);
    } else if (packet["type"] == "frame") {
      lastFrame = packet["i"];
    }
  }
  EXPECT_EQ(control, 100) << "control lines wait; they are never dropped";
  EXPECT_EQ(lastFrame, 99) << "the newest frame is the one that waited";
}

TEST(OutputQueueConcurrency, ALateReaderAtExitGetsTheLineInProgressWhole) {
  for (int run = 0; run < 3; ++run) {
    SlowPipe pipe;
    OutputQueue queue(pipe.writeEnd);
    const std::string picture(300'000, 'j');
    for (int i = 0; i < 3; ++i) queue.pushFrame(static_cast<std::uint64_t>(i), line({{"type", "frame"}, {"jpeg", picture}}));
    std::this_thread::sleep_for(10ms);  // the writer is now inside a frame line, the pipe full
    std::thread late([&] {
      std::this_thread::sleep_for(100ms);
      pipe.startReading(65536, 0us);
    });
    // Exiting: no budget for what has not begun, a generous one for the line
    // in progress.
    queue.flush(0ms, 5s, /*exiting=*/true);
    late.join();
    // Whatever the writer had begun is whole; nothing was begun afterwards.
    ::close(pipe.writeEnd);
    pipe.writeEnd = -1;
    pipe.stopReading();
    const auto packets = parseLines(pipe.text);
    EXPECT_GE(packets.size(), 1u);
    EXPECT_LT(packets.size(), 3u) << "lines that had not begun were still written after the exit began";
  }
}

TEST(OutputQueue, AReaderThatHasGoneDropsEverythingWithoutBlocking) {
  std::signal(SIGPIPE, SIG_IGN);  // as the agent's entry does: a failed write, not a signal
  SlowPipe pipe;
  ::close(pipe.readEnd);
  pipe.readEnd = ::open("/dev/null", O_RDONLY);  // something for the destructor to close
  OutputQueue queue(pipe.writeEnd);
  queue.pushControl("{\"type\":\"error\"}\n");
  EXPECT_FALSE(queue.flush(5s, 1s, false));
  EXPECT_TRUE(queue.counts().broken);
  queue.pushControl("{\"type\":\"error\"}\n");  // dropped at once
  EXPECT_FALSE(queue.flush(5s, 1s, false));
}

}  // namespace
}  // namespace corvane
