#include "gate/loop/line_protocol.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

namespace corvane {
namespace {

struct NumberCase {
    std::string field;
    std::uint64_t value;

    friend void PrintTo(const NumberCase& c, std::ostream* os) { *os << '"' << c.field << '"'; }
};

class GateNumberField : public ::testing::TestWithParam<NumberCase> {};

TEST_P(GateNumberField, ReadsDigitsWithAnOptionalPlusAndEverythingElseAsZero) {
    EXPECT_EQ(parse_number(GetParam().field), GetParam().value) << '"' << GetParam().field << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GateNumberField,
    ::testing::Values(NumberCase{"5", 5}, NumberCase{"+5", 5}, NumberCase{"007", 7}, NumberCase{"+0", 0},
                      NumberCase{"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
                      NumberCase{"000018446744073709551615", std::numeric_limits<std::uint64_t>::max()},
                      NumberCase{"18446744073709551616", 0}, NumberCase{"99999999999999999999", 0},
                      NumberCase{"", 0}, NumberCase{"+", 0}, NumberCase{"-", 0}, NumberCase{"-5", 0},
                      NumberCase{"++5", 0}, NumberCase{"+-5", 0}, NumberCase{"5 ", 0}, NumberCase{" 5", 0},
                      NumberCase{"5+", 0}, NumberCase{"0x10", 0}, NumberCase{"1e3", 0},
                      NumberCase{"\xd9\xa5", 0} /* ARABIC-INDIC DIGIT FIVE is not a digit here */));

// Zero is a number like any other; only the sequence rule turns a malformed
// field into it.
TEST(GateNumberField, TellsAWellFormedZeroFromAMalformedField) {
    for (const char* zero : {"0", "+0", "000", "+000"}) {
        EXPECT_EQ(parse_valid_number(zero), std::optional<std::uint64_t>(0)) << zero;
    }
    for (const char* malformed : {"", "+", "-", "-0", "++0", "0 ", " 0", "0x0", "3h", "18446744073709551616"}) {
        EXPECT_EQ(parse_valid_number(malformed), std::nullopt) << '"' << malformed << '"';
    }
    EXPECT_EQ(parse_valid_number("+010800"), std::optional<std::uint64_t>(10800));
}

struct Utf8Case {
    std::string name;
    std::string bytes;
    bool valid;

    friend void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }
};

class GateUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(GateUtf8, AcceptsOnlyWellFormedUtf8) {
    EXPECT_EQ(valid_utf8(GetParam().bytes), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GateUtf8,
    ::testing::Values(Utf8Case{"Empty", "", true}, Utf8Case{"Ascii", "permit\tx", true},
                      Utf8Case{"NulByte", std::string("a\0b", 3), true},
                      Utf8Case{"TwoBytes", "r\xc3\xa9voke", true}, Utf8Case{"ThreeBytes", "\xe2\x82\xac", true},
                      Utf8Case{"FourBytes", "\xf0\x9f\x98\x80", true},
                      Utf8Case{"LastCodePoint", "\xf4\x8f\xbf\xbf", true},
                      Utf8Case{"LoneContinuation", "\x80", false}, Utf8Case{"ByteFF", "\xff", false},
                      Utf8Case{"OverlongSlash", "\xc0\xaf", false}, Utf8Case{"OverlongThree", "\xe0\x80\xaf", false},
                      Utf8Case{"OverlongFour", "\xf0\x80\x80\xaf", false},
                      Utf8Case{"Surrogate", "\xed\xa0\x80", false},
                      Utf8Case{"AboveLastCodePoint", "\xf4\x90\x80\x80", false},
                      Utf8Case{"LeadF5", "\xf5\x80\x80\x80", false},
                      Utf8Case{"TruncatedAtEnd", "ok\xe2\x82", false},
                      Utf8Case{"MissingContinuation", "\xe2\x82x", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
