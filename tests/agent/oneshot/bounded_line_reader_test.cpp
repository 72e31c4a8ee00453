#include "agent/bounded_line_reader.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/agent/oneshot/pipe.hpp"

namespace corvane {
namespace {

using Status = BoundedLineReader::Status;

struct Read {
  Status status;
  std::string line;
  bool operator==(const Read&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Read& read) {
  const char* names[] = {"line", "tooLong", "end"};
  return out << names[static_cast<int>(read.status)] << " \"" << read.line << '"';
}

// Reads `input`, followed by the end of input, through to the end and two reads past it.
std::vector<Read> readAll(const std::string& input, std::size_t limit) {
  testing::Pipe pipe;
  pipe.write(input);
  pipe.closeWriteEnd();
  BoundedLineReader reader(pipe.readEnd, limit);
  std::vector<Read> reads;
  std::string line;
  Status status;
  do {
    status = reader.next(line);
    reads.push_back({status, line});
  } while (status == Status::line);
  for (int i = 0; i < 2; ++i) {
    status = reader.next(line);
    reads.push_back({status, line});
  }
  return reads;
}

TEST(BoundedLineReader, SplitsAtLineFeedsAndDropsACarriageReturnBeforeOne) {
  EXPECT_EQ(readAll("one\ntwo\r\n\nthr\ree\r\nlast", 100),
            (std::vector<Read>{{Status::line, "one"},
                               {Status::line, "two"},
                               {Status::line, ""},
                               {Status::line, "thr\ree"},
                               {Status::line, "last"},
                               {Status::end, ""},
                               {Status::end, ""},
                               {Status::end, ""}}));
}

TEST(BoundedLineReader, AnEmptyInputHasNoLines) {
  EXPECT_EQ(readAll("", 100).front(), (Read{Status::end, ""}));
  EXPECT_EQ(readAll("\n", 100).front(), (Read{Status::line, ""}));
}

TEST(BoundedLineReader, AcceptsALineOfExactlyTheLimitHoweverItEnds) {
  const std::string full(24000, 'x');
  for (const char* ending : {"\n", "\r\n", ""}) {
    SCOPED_TRACE(ending);
    auto reads = readAll(full + ending + "next\n", 24000);
    if (*ending == '\0') {
      EXPECT_EQ(reads.front(), (Read{Status::tooLong, ""}));  // "next" made it longer
      reads = readAll(full, 24000);
    }
    EXPECT_EQ(reads.front(), (Read{Status::line, full}));
  }
}

TEST(BoundedLineReader, RefusesALineOneByteOverTheLimitAndReadsNothingAfterIt) {
  const std::string over(24001, 'x');
  for (const char* ending : {"\n", "\r\n", ""}) {
    SCOPED_TRACE(ending);
    auto reads = readAll("short\n" + over + ending + "more\n", 24000);
    EXPECT_EQ(reads, (std::vector<Read>{{Status::line, "short"},
                                        {Status::tooLong, ""},
                                        {Status::end, ""},
                                        {Status::end, ""}}));
  }
}

TEST(BoundedLineReader, KnowsALineIsTooLongWithoutWaitingForItsEnd) {
  testing::Pipe pipe;
  pipe.write(std::string(100, 'x') + "\r");  // the host is still writing this line
  BoundedLineReader reader(pipe.readEnd, 98);
  std::string line;
  EXPECT_EQ(reader.next(line), Status::tooLong);
}

TEST(BoundedLineReader, ServesLinesAsTheyArriveAcrossManyReads) {
  testing::Pipe pipe;
  const std::string big(200000, 'y');
  pipe.write(big + "\nsecond");
  pipe.closeWriteEnd();
  BoundedLineReader reader(pipe.readEnd, 300000);
  std::string line;
  ASSERT_EQ(reader.next(line), Status::line);
  EXPECT_EQ(line, big);
  ASSERT_EQ(reader.next(line), Status::line);
  EXPECT_EQ(line, "second");
  EXPECT_EQ(reader.next(line), Status::end);
}

// A host that made its pipe non-blocking and has not written yet has not
// ended its input: the reader waits instead of answering "end".
TEST(BoundedLineReader, WaitsOnANonBlockingInputUntilALineArrives) {
  testing::Pipe pipe;
  ::fcntl(pipe.readEnd, F_SETFL, ::fcntl(pipe.readEnd, F_GETFL) | O_NONBLOCK);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pipe.write("{\"type\":\"stop\"}\n");
    pipe.closeWriteEnd();
  });
  BoundedLineReader reader(pipe.readEnd, 100);
  std::string line;
  EXPECT_EQ(reader.next(line), Status::line);
  EXPECT_EQ(line, "{\"type\":\"stop\"}");
  EXPECT_EQ(reader.next(line), Status::end);
  late.join();
}

TEST(BoundedLineReader, EndsWhenTheStopDescriptorBecomesReadable) {
  testing::Pipe pipe;
  testing::Pipe stop;
  pipe.write("first\n");
  BoundedLineReader reader(pipe.readEnd, 100, stop.readEnd);
  std::string line;
  EXPECT_EQ(reader.next(line), Status::line);
  stop.write("x");  // the input itself stays open
  EXPECT_EQ(reader.next(line), Status::end);
}

}  // namespace
}  // namespace corvane
