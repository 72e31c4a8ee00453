#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "agent/runloop/command_reader.hpp"

namespace corvane {
namespace {

using namespace std::string_literals;

// A command line of exactly `bytes` bytes (without its line end).
std::string commandOfSize(std::size_t bytes) {
  std::string line = R"({"type":"pointer","pad":""})";
  line.insert(line.size() - 2, bytes - line.size(), 'x');
  return line;
}

// Hands out `input` at most `step` bytes per read, then reports the end.
class ScriptedSource {
 public:
  explicit ScriptedSource(std::string input, std::size_t step = SIZE_MAX) : input_(std::move(input)), step_(step) {}
  ByteSource source() {
    return [this](char* buffer, std::size_t size) -> ssize_t {
      ++reads;
      std::size_t n = std::min({size, step_, input_.size() - at_});
      std::memcpy(buffer, input_.data() + at_, n);
      at_ += n;
      return static_cast<ssize_t>(n);
    };
  }
  std::size_t consumed() const { return at_; }
  int reads = 0;

 private:
  std::string input_;
  std::size_t step_;
  std::size_t at_ = 0;
};

struct Outcome {
  std::vector<Packet> commands;
  int ends = 0;
};

Outcome readAll(const ByteSource& source) {
  Outcome outcome;
  readCommands(source, {[&](Packet command) {
                          EXPECT_EQ(outcome.ends, 0) << "a command after the end";
                          outcome.commands.push_back(std::move(command));
                        },
                        [&] { ++outcome.ends; }});
  return outcome;
}

struct FramingCase {
  const char* name;
  std::string input;
  std::vector<std::string> types;  // "type" of each command handed on, in order
};

class CommandFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(CommandFraming, HandsOnTheCommandsBeforeTheFirstBadLineThenEndsOnce) {
  const FramingCase& c = GetParam();
  // Whole input in one read, and one byte per read: framing must not depend
  // on where the reads split the lines.
  for (std::size_t step : {SIZE_MAX, std::size_t{1}, std::size_t{7}}) {
    ScriptedSource input(c.input, step);
    Outcome outcome = readAll(input.source());
    std::vector<std::string> types;
    for (const auto& command : outcome.commands) types.push_back(command.value("type", "?"));
    EXPECT_EQ(types, c.types) << "read step " << step;
    EXPECT_EQ(outcome.ends, 1);
  }
}

const FramingCase kFramingCases[] = {
    {"LineFeeds", "{\"type\":\"a\"}\n{\"type\":\"b\"}\n", {"a", "b"}},
    {"CarriageReturnBeforeLineFeed", "{\"type\":\"a\"}\r\n{\"type\":\"b\"}\r\n", {"a", "b"}},
    {"LastLineWithoutLineFeed", "{\"type\":\"a\"}\n{\"type\":\"b\"}", {"a", "b"}},
    {"NoInput", "", {}},
    {"EmptyLineEnds", "{\"type\":\"a\"}\n\n{\"type\":\"b\"}\n", {"a"}},
    {"CarriageReturnAloneIsAnEmptyLine", "{\"type\":\"a\"}\r\n\r\n{\"type\":\"b\"}\n", {"a"}},
    {"ArrayEnds", "{\"type\":\"a\"}\n[1]\n{\"type\":\"b\"}\n", {"a"}},
    {"NumberEnds", "{\"type\":\"a\"}\n42\n{\"type\":\"b\"}\n", {"a"}},
    {"StringEnds", "\"start\"\n{\"type\":\"b\"}\n", {}},
    {"NullEnds", "null\n{\"type\":\"b\"}\n", {}},
    {"MalformedJsonEnds", "{\"type\":\"a\"}\n{\"type\":\n{\"type\":\"b\"}\n", {"a"}},
    {"TwoObjectsOnOneLineEnd", "{\"type\":\"a\"}{\"type\":\"b\"}\n", {}},
    {"InvalidUtf8InAStringEnds", "{\"type\":\"a\"}\n{\"type\":\"\xC3\x28\"}\n{\"type\":\"b\"}\n", {"a"}},
    {"OverlongUtf8EncodingEnds", "{\"type\":\"\xC0\xAF\"}\n{\"type\":\"b\"}\n", {}},
    {"ByteAboveAsciiOutsideAStringEnds", "{\"type\":\"a\"}\xFF\n{\"type\":\"b\"}\n", {}},
    {"ValidUtf8IsKept", "{\"type\":\"caf\xC3\xA9\"}\n", {"caf\xC3\xA9"}},
    {"LineFeedEscapedInsideAStringIsOneLine", "{\"type\":\"a\\nb\"}\n", {"a\nb"}},
    {"SurroundingWhitespaceIsJson", "  {\"type\":\"a\"}\t\n", {"a"}},
    {"ObjectWithoutTypeIsACommand", "{\"x\":1}\n", {"?"}},
    {"BadLastLineWithoutLineFeedEnds", "{\"type\":\"a\"}\n{\"type\"", {"a"}},
    // Every byte of a line belongs to its one JSON object: a NUL is not JSON,
    // wherever it stands, and the parser must not stop at it.
    {"NulAfterTheObjectEnds", "{\"type\":\"a\"}\n{\"type\":\"start\"}\0 garbage\n{\"type\":\"b\"}\n"s,
     {"a"}},
    {"NulRightAfterTheObjectEnds", "{\"type\":\"start\"}\0\n{\"type\":\"b\"}\n"s, {}},
    {"NulInsideAStringEnds", "{\"type\":\"st\0art\"}\n{\"type\":\"b\"}\n"s, {}},
    {"NulBeforeTheObjectEnds", "\0{\"type\":\"a\"}\n{\"type\":\"b\"}\n"s, {}},
};

INSTANTIATE_TEST_SUITE_P(Lines, CommandFraming, ::testing::ValuesIn(kFramingCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct LimitCase {
  const char* name;
  std::size_t bytes;
  const char* lineEnd;
  bool handled;
};

class CommandLengthLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(CommandLengthLimit, AcceptsLinesUpTo23999BytesWithoutTheirLineEnd) {
  const LimitCase& c = GetParam();
  std::string input = commandOfSize(c.bytes) + c.lineEnd + R"({"type":"after"})" + "\n";
  for (std::size_t step : {SIZE_MAX, std::size_t{4096}}) {
    ScriptedSource source(input, step);
    Outcome outcome = readAll(source.source());
    EXPECT_EQ(outcome.ends, 1);
    if (c.handled) {
      ASSERT_EQ(outcome.commands.size(), 2u);
      EXPECT_EQ(outcome.commands[0]["pad"].get<std::string>().size(), c.bytes - 27);
    } else {
      EXPECT_TRUE(outcome.commands.empty());
    }
  }
}

const LimitCase kLimitCases[] = {
    {"Exactly23999", 23'999, "\n", true},
    {"Exactly23999WithCarriageReturn", 23'999, "\r\n", true},
    {"Exactly24000", 24'000, "\n", false},
    {"Exactly24000WithCarriageReturn", 24'000, "\r\n", false},
    {"FarLonger", 1'000'000, "\n", false},
};

INSTANTIATE_TEST_SUITE_P(Lines, CommandLengthLimit, ::testing::ValuesIn(kLimitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandReader, HandlesALast23999ByteLineWithoutLineFeed) {
  ScriptedSource source(commandOfSize(23'999));
  EXPECT_EQ(readAll(source.source()).commands.size(), 1u);
  ScriptedSource tooLong(commandOfSize(24'000));
  EXPECT_TRUE(readAll(tooLong.source()).commands.empty());
}

TEST(CommandReader, StopsReadingSoonAfterALineHasPassedTheLimit) {
  // An endless line: the reader must give up after the limit, not read on.
  int reads = 0;
  ByteSource endless = [&](char* buffer, std::size_t size) -> ssize_t {
    ++reads;
    std::size_t n = std::min<std::size_t>(size, 1000);
    std::memset(buffer, 'x', n);
    return static_cast<ssize_t>(n);
  };
  Outcome outcome = readAll(endless);
  EXPECT_TRUE(outcome.commands.empty());
  EXPECT_EQ(outcome.ends, 1);
  EXPECT_EQ(reads, 25);  // 25,000 bytes: past the 24,000 that could still be a line
}

TEST(CommandReader, ReadsNothingMoreAfterABadLine) {
  ScriptedSource source("{\"type\":\"a\"}\n\n{\"type\":\"b\"}\n", /*step=*/1);
  readAll(source.source());
  EXPECT_EQ(source.consumed(), std::string("{\"type\":\"a\"}\n\n").size());
}

TEST(CommandReader, EndsOnAReadErrorAndDropsTheLineItInterrupted) {
  int calls = 0;
  ByteSource failing = [&](char* buffer, std::size_t) -> ssize_t {
    if (calls++ == 0) {
      const char text[] = "{\"type\":\"a\"}\n{\"type\":\"b\"}";
      std::memcpy(buffer, text, sizeof text - 1);
      return sizeof text - 1;
    }
    return -1;
  };
  Outcome outcome = readAll(failing);
  ASSERT_EQ(outcome.commands.size(), 1u);
  EXPECT_EQ(outcome.commands[0]["type"], "a");
  EXPECT_EQ(outcome.ends, 1);
}

// Nested `levels` deep, the outer object being the first level.
std::string nestedCommand(int levels) {
  return R"({"type":"key","a":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(CommandReader, AcceptsCommandsNestedUpTo512Levels) {
  auto command = parseCommandLine(nestedCommand(kMaxCommandDepth));
  ASSERT_TRUE(command.has_value());
  Packet copy = *command;  // deep values must still copy safely
  EXPECT_EQ(copy["type"], "key");
}

TEST(CommandReader, CountsNoBracketsInsideStrings) {
  const std::string brackets(2 * kMaxCommandDepth, '[');
  auto command = parseCommandLine(R"({"type":"key","text":")" + brackets + R"(","quote":"\"[[[","end":"\\"})");
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ((*command)["text"], brackets);
  // After an escaped backslash the string ends, so these brackets count.
  EXPECT_FALSE(parseCommandLine(R"({"a":"\\",)" + nestedCommand(kMaxCommandDepth + 1).substr(1)).has_value());
}

TEST(CommandReader, TreatsACommandNestedDeeperAsMalformed) {
  EXPECT_FALSE(parseCommandLine(nestedCommand(kMaxCommandDepth + 1)).has_value());
  // As deep as a line of the limit allows: refused instead of crashing the
  // first copy of it.
  const int deepest = static_cast<int>((kMaxCommandBytes - 20) / 2);
  ScriptedSource source(nestedCommand(deepest) + "\n{\"type\":\"b\"}\n");
  Outcome outcome = readAll(source.source());
  EXPECT_TRUE(outcome.commands.empty());
  EXPECT_EQ(outcome.ends, 1);
}

TEST(CommandReader, ReadsFromAFileDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "{\"type\":\"a\"}\r\n{\"type\":\"b\"}\n";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  Outcome outcome = readAll(fileDescriptorSource(fds[0]));
  ::close(fds[0]);
  ASSERT_EQ(outcome.commands.size(), 2u);
  EXPECT_EQ(outcome.commands[1]["type"], "b");
  EXPECT_EQ(outcome.ends, 1);
}

}  // namespace
}  // namespace corvane
