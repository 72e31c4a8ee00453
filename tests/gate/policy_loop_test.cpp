#include "gate/loop/policy_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace corvane {
namespace {

const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string approve(const std::string& flags = "1\t0\t0\t0\t0", const std::string& lifetime = "60") {
    return "approve\t" + id + "\t" + flags + "\t" + lifetime + "\n";
}

std::string permit(const std::string& sequence, const std::string& capability = "frame") {
    return "permit\t" + id + "\t" + sequence + "\t" + capability + "\n";
}

// A permit line of exactly `length` bytes before its line feed, padding the
// sequence number 1 with leading zeros.
std::string permit_of_length(std::size_t length, const std::string& ending = "\n") {
    const std::size_t fixed = permit("1").size() - 1 - 1;  // without "1" and "\n"
    return "permit\t" + id + "\t" + std::string(length - fixed - 1, '0') + "1\tframe" + ending;
}

struct LoopRun {
    std::string out;
    loop_end end = loop_end::end_of_input;
    std::size_t writes = 0;
    std::size_t bytes_read = 0;
};

// Feeds `input` to the loop `chunk` bytes per read, as a pipe might deliver it.
LoopRun run_loop(Gate& gate, const std::string& input, std::size_t chunk = SIZE_MAX) {
    LoopRun run;
    const byte_source source = [&](char* buffer, std::size_t capacity) -> std::ptrdiff_t {
        const std::size_t n = std::min({chunk, capacity, input.size() - run.bytes_read});
        std::memcpy(buffer, input.data() + run.bytes_read, n);
        run.bytes_read += n;
        return static_cast<std::ptrdiff_t>(n);
    };
    const answer_sink sink = [&](std::string_view answer) {
        run.out += answer;
        ++run.writes;
        return true;
    };
    run.end = run_policy_loop(gate, source, sink);
    return run;
}

struct FramingCase {
    std::string name;
    std::string input;
    std::string output;
    loop_end end = loop_end::end_of_input;

    friend void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }
};

class GateLineLoop : public ::testing::TestWithParam<FramingCase> {};

TEST_P(GateLineLoop, AnswersTheSameHoweverTheInputIsChunked) {
    const FramingCase& c = GetParam();
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{300}, SIZE_MAX}) {
        Gate gate;
        const LoopRun run = run_loop(gate, c.input, chunk);
        EXPECT_EQ(run.out, c.output) << "chunk " << chunk;
        EXPECT_EQ(run.end, c.end) << "chunk " << chunk;
        EXPECT_EQ(run.writes, static_cast<std::size_t>(std::count(c.output.begin(), c.output.end(), '\n')))
            << "one write per answer";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Framing, GateLineLoop,
    ::testing::Values(
        FramingCase{"RevokeWithoutSession", "revoke\n", "allow\n"},
        FramingCase{"RevokeWithCrLf", "revoke\r\n", "allow\n"},
        FramingCase{"RevokeWithTrailingTab", "revoke\t\n", "deny\n"},
        FramingCase{"LastLineWithoutLineFeed", "revoke\nrevoke", "allow\nallow\n"},
        FramingCase{"LoneCarriageReturnAtEndOfInputStays", "revoke\r", "deny\n"},
        FramingCase{"OnlyOneCarriageReturnIsRemoved", "revoke\r\r\n", "deny\n"},
        FramingCase{"CarriageReturnInsideTheLineStays", "rev\roke\n", "deny\n"},
        FramingCase{"EmptyLine", "\n", "deny\n"},
        FramingCase{"EmptyLineWithCrLf", "\r\n", "deny\n"},
        FramingCase{"NoInput", "", ""},
        FramingCase{"ThreeLinesAtOnce", approve() + permit("1", "input") + permit("1", "input"),
                    "allow\nallow\ndeny\n"},
        FramingCase{"LineOf256BytesIsAnswered", approve() + permit_of_length(256), "allow\nallow\n"},
        FramingCase{"LineOf256BytesWithCrLfIsAnswered", approve() + permit_of_length(256, "\r\n"),
                    "allow\nallow\n"},
        FramingCase{"LastLineOf256BytesIsAnswered", approve() + permit_of_length(256, ""), "allow\nallow\n"},
        FramingCase{"LineOf257BytesEndsWithoutAnswer", approve() + permit_of_length(257) + "revoke\n", "allow\n",
                    loop_end::line_too_long},
        FramingCase{"LastLineOf257BytesEndsWithoutAnswer", "revoke\n" + permit_of_length(257, ""), "allow\n",
                    loop_end::line_too_long},
        FramingCase{"CarriageReturnAtEndOfInputCountsTowardsTheLimit",
                    "revoke\n" + permit_of_length(256, "\r"), "allow\n", loop_end::line_too_long},
        FramingCase{"InvalidUtf8EndsWithoutAnswer", "revoke\nrev\xffoke\nrevoke\n", "allow\n",
                    loop_end::invalid_utf8},
        FramingCase{"InvalidUtf8InLastLineEndsWithoutAnswer", "revoke\n\xc3", "allow\n", loop_end::invalid_utf8},
        FramingCase{"ValidUtf8IsParsedNormally", "r\xc3\xa9voke\nrevoke\n", "deny\nallow\n"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Requests, GateLineLoop,
    ::testing::Values(
        FramingCase{"PlusSignedSequenceIsUsed", approve() + permit("+5") + permit("5") + permit("6"),
                    "allow\nallow\ndeny\nallow\n"},
        FramingCase{"MalformedSequencesReadAsZero",
                    approve() + permit("-5") + permit("5 ") + permit("") + permit("++1") + permit("1"),
                    "allow\ndeny\ndeny\ndeny\ndeny\nallow\n"},
        FramingCase{"TwentyNinesAsSequenceReadsAsZero", approve() + permit(std::string(20, '9')),
                    "allow\ndeny\n"},
        FramingCase{"RefusedCapabilityUsesUpItsNumber",
                    approve() + permit("1", "clipboard") + permit("1", "input") + permit("2", "input"),
                    "allow\ndeny\ndeny\nallow\n"},
        FramingCase{"SecondApprovalIsDenied", approve() + approve(), "allow\ndeny\n"},
        FramingCase{"RevokeThenApproveAgain", approve() + "revoke\n" + approve() + permit("1"),
                    "allow\nallow\nallow\nallow\n"},
        FramingCase{"PermitWithoutSessionIsDenied", permit("1"), "deny\n"},
        FramingCase{"BadIdentifierIsDenied", "approve\tnot-a-session\t1\t1\t1\t1\t1\t0\n", "deny\n"},
        FramingCase{"LifetimeAboveThreeHoursIsDenied", approve("0\t0\t0\t0\t0", "10801"), "deny\n"},
        FramingCase{"NineFieldsAreDenied", "approve\t" + id + "\t1\t0\t0\t0\t0\t60\t\n", "deny\n"},
        FramingCase{"PermitWithThreeOrFiveFieldsIsDenied",
                    approve() + "permit\t" + id + "\t1\n" + "permit\t" + id + "\t1\tframe\t\n" + permit("1"),
                    "allow\ndeny\ndeny\nallow\n"},
        FramingCase{"RevokeWithAnArgumentIsDenied", "revoke\t" + id + "\n", "deny\n"},
        FramingCase{"CommandWordsAreCaseSensitive",
                    "Revoke\nREVOKE\nPermit\t" + id + "\t1\tframe\nPERMIT\t" + id + "\t1\tframe\nApprove\t" + id +
                        "\t1\t1\t1\t1\t1\t0\n" + approve() + "Permit\t" + id + "\t1\tframe\n" + permit("1"),
                    "deny\ndeny\ndeny\ndeny\ndeny\nallow\ndeny\nallow\n"},
        FramingCase{"UnknownCommandIsDenied", "status\n" + permit("1") + "approve\n", "deny\ndeny\ndeny\n"},
        FramingCase{"FieldsAreSplitOnlyAtTabs", "permit " + id + " 1 frame\n", "deny\n"}),
    [](const auto& info) { return info.param.name; });

struct GateOutcome {
    std::string name;
    std::string input;
    std::string output;
    bool held;
    bool expires;

    friend void PrintTo(const GateOutcome& c, std::ostream* os) { *os << c.name; }
};

class GateLineEffect : public ::testing::TestWithParam<GateOutcome> {};

TEST_P(GateLineEffect, LeavesTheGateAsTheRequestsSay) {
    const GateOutcome& c = GetParam();
    Gate gate;
    EXPECT_EQ(run_loop(gate, c.input).out, c.output);
    EXPECT_EQ(gate.state().session_id.has_value(), c.held);
    EXPECT_EQ(gate.state().expires_at.has_value(), c.expires);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GateLineEffect,
    ::testing::Values(GateOutcome{"NumericLifetimeExpires", approve("0\t0\t0\t0\t0", "60"), "allow\n", true, true},
                      GateOutcome{"LifetimeWithPlusAndZerosExpires", approve("0\t0\t0\t0\t0", "+0060"), "allow\n",
                                  true, true},
                      GateOutcome{"ZeroLifetimeMeansNoExpiry", approve("0\t0\t0\t0\t0", "0"), "allow\n", true, false},
                      GateOutcome{"PlusZeroLifetimeMeansNoExpiry", approve("0\t0\t0\t0\t0", "+0"), "allow\n", true,
                                  false},
                      GateOutcome{"ZerosLifetimeMeansNoExpiry", approve("0\t0\t0\t0\t0", "000"), "allow\n", true,
                                  false},
                      // A lifetime that is not a number refuses the session:
                      // it must never turn into "no expiry".
                      GateOutcome{"LettersAsLifetimeAreDenied", approve("0\t0\t0\t0\t0", "abc"), "deny\n", false,
                                  false},
                      GateOutcome{"LifetimeWithUnitIsDenied", approve("0\t0\t0\t0\t0", "3h"), "deny\n", false, false},
                      GateOutcome{"LifetimeWithTrailingSpaceIsDenied", approve("0\t0\t0\t0\t0", "10800 "), "deny\n",
                                  false, false},
                      GateOutcome{"LifetimeWithLeadingSpaceIsDenied", approve("0\t0\t0\t0\t0", " 60"), "deny\n",
                                  false, false},
                      GateOutcome{"NegativeLifetimeIsDenied", approve("0\t0\t0\t0\t0", "-1"), "deny\n", false, false},
                      GateOutcome{"NegativeZeroLifetimeIsDenied", approve("0\t0\t0\t0\t0", "-0"), "deny\n", false,
                                  false},
                      GateOutcome{"LonePlusAsLifetimeIsDenied", approve("0\t0\t0\t0\t0", "+"), "deny\n", false,
                                  false},
                      GateOutcome{"DoublePlusLifetimeIsDenied", approve("0\t0\t0\t0\t0", "++60"), "deny\n", false,
                                  false},
                      GateOutcome{"EmptyLifetimeIsDenied", approve("0\t0\t0\t0\t0", ""), "deny\n", false, false},
                      GateOutcome{"TwentyNinesAsLifetimeAreDenied", approve("0\t0\t0\t0\t0", std::string(20, '9')),
                                  "deny\n", false, false},
                      GateOutcome{"LifetimeJustAbove64BitsIsDenied",
                                  approve("0\t0\t0\t0\t0", "18446744073709551616"), "deny\n", false, false},
                      GateOutcome{"Largest64BitLifetimeIsAboveThreeHours",
                                  approve("0\t0\t0\t0\t0", "18446744073709551615"), "deny\n", false, false},
                      GateOutcome{"DeniedLifetimeLeavesTheGateFreeForTheNextApprove",
                                  approve("0\t0\t0\t0\t0", "3h") + approve("0\t0\t0\t0\t0", "60"), "deny\nallow\n",
                                  true, true},
                      GateOutcome{"FlagTwoIsDenied", approve("1\t2\t0\t0\t0"), "deny\n", false, false},
                      GateOutcome{"FlagTrueIsDenied", approve("1\t0\t0\t0\ttrue"), "deny\n", false, false},
                      GateOutcome{"EmptyFlagIsDenied", approve("\t0\t0\t0\t0"), "deny\n", false, false},
                      GateOutcome{"FlagWithSpaceIsDenied", approve("1 \t0\t0\t0\t0"), "deny\n", false, false}),
    [](const auto& info) { return info.param.name; });

TEST(GateLineLoop, PassesTheFlagsToTheGateInTheirOrder) {
    Gate gate;
    EXPECT_EQ(run_loop(gate, approve("1\t0\t1\t0\t1", "0")).out, "allow\n");
    EXPECT_TRUE(gate.state().input);
    EXPECT_FALSE(gate.state().clipboard);
    EXPECT_TRUE(gate.state().files);
    EXPECT_FALSE(gate.state().audio);
    EXPECT_TRUE(gate.state().recording);
}

TEST(GateLineLoop, AnswersEveryCompleteLineBeforeReadingAgain) {
    Gate gate;
    const std::vector<std::string> reads{"revoke\nrevoke\nrev", "oke\n", "revoke\n"};
    std::size_t next = 0;
    std::string out;
    std::vector<std::string> seen_at_read;
    const byte_source source = [&](char* buffer, std::size_t) -> std::ptrdiff_t {
        seen_at_read.push_back(out);
        if (next == reads.size()) return 0;
        const std::string& r = reads[next++];
        std::memcpy(buffer, r.data(), r.size());
        return static_cast<std::ptrdiff_t>(r.size());
    };
    const answer_sink sink = [&](std::string_view answer) {
        out += answer;
        return true;
    };
    EXPECT_EQ(run_policy_loop(gate, source, sink), loop_end::end_of_input);
    EXPECT_EQ(seen_at_read, (std::vector<std::string>{"", "allow\nallow\n", "allow\nallow\nallow\n",
                                                      "allow\nallow\nallow\nallow\n"}));
}

TEST(GateLineLoop, RefusesAnEndlessLineWithoutBufferingIt) {
    Gate gate;
    std::size_t bytes_read = 0;
    const byte_source endless = [&](char* buffer, std::size_t capacity) -> std::ptrdiff_t {
        std::memset(buffer, 'x', capacity);
        bytes_read += capacity;
        return static_cast<std::ptrdiff_t>(capacity);
    };
    const answer_sink sink = [](std::string_view) {
        ADD_FAILURE() << "answered an over-long line";
        return true;
    };
    EXPECT_EQ(run_policy_loop(gate, endless, sink), loop_end::line_too_long);
    EXPECT_LE(bytes_read, 1u << 20);
}

TEST(GateLineLoop, StopsAtTheFirstAnswerThatCannotBeWritten) {
    Gate gate;
    std::size_t writes = 0;
    const std::string input = "revoke\nrevoke\nrevoke\n";
    std::size_t offset = 0;
    const byte_source source = [&](char* buffer, std::size_t) -> std::ptrdiff_t {
        if (offset == input.size()) return 0;
        buffer[0] = input[offset++];
        return 1;
    };
    const answer_sink failing = [&](std::string_view) { return ++writes < 2; };
    EXPECT_EQ(run_policy_loop(gate, source, failing), loop_end::write_failed);
    EXPECT_EQ(writes, 2u);
    EXPECT_LT(offset, input.size()) << "kept reading after the failed write";
}

TEST(GateLineLoop, EndsOnAReadErrorWithoutAnsweringThePartialLine) {
    Gate gate;
    int calls = 0;
    const byte_source source = [&](char* buffer, std::size_t) -> std::ptrdiff_t {
        if (calls++ > 0) return -1;
        std::memcpy(buffer, "revoke\nrevo", 11);
        return 11;
    };
    std::string out;
    const answer_sink sink = [&](std::string_view answer) {
        out += answer;
        return true;
    };
    EXPECT_EQ(run_policy_loop(gate, source, sink), loop_end::read_error);
    EXPECT_EQ(out, "allow\n");
}

}  // namespace
}  // namespace corvane
