#include "gate/core/gate.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace corvane {
namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
const std::string session = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string other_session = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// "Now" for the gate, moved by hand so that expiry is checked at exact instants.
struct ManualClock {
    monotonic_instant now{1000, 250'000'000};
    monotonic_clock fn() {
        return [this] { return now; };
    }
};

struct Grants {
    bool input = false, clipboard = false, files = false, audio = false, recording = false;
};

bool approve(Gate& gate, const std::string& id, Grants g = {}, std::uint64_t lifetime = 60) {
    return gate.approve(id, g.input, g.clipboard, g.files, g.audio, g.recording, lifetime);
}

struct PermitStep {
    std::uint64_t sequence;
    std::string capability;
    bool expected;
};

struct SequenceCase {
    std::string name;
    Grants grants;
    std::vector<PermitStep> steps;

    friend void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }
};

class GateSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(GateSequence, AnswersEachRequestOfTheSessionInTurn) {
    const SequenceCase& c = GetParam();
    Gate gate;
    ASSERT_TRUE(approve(gate, session, c.grants));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const PermitStep& s = c.steps[i];
        EXPECT_EQ(gate.permit(session, s.sequence, s.capability), s.expected)
            << "step " << i << ": sequence " << s.sequence << ", \"" << s.capability << "\"";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GateSequence,
    ::testing::Values(
        SequenceCase{"RefusedCapabilityUsesUpItsNumber",
                     {.input = true},
                     {{1, "input", true}, {1, "input", false}, {2, "clipboard", false}, {3, "input", true}}},
        SequenceCase{"FrameIsGrantedWithoutAnyFlag", {}, {{5, "frame", true}}},
        SequenceCase{"UnknownCapabilityUsesUpItsNumber",
                     {},
                     {{7, "camera", false}, {7, "frame", false}, {8, "frame", true}}},
        SequenceCase{"ZeroIsNeverAccepted", {}, {{0, "frame", false}, {1, "frame", true}, {0, "frame", false}}},
        SequenceCase{"LargestSequenceIsAcceptedOnce",
                     {},
                     {{max_u64, "frame", true}, {max_u64, "frame", false}, {1, "frame", false}}},
        SequenceCase{"SequenceMayJumpButNeverGoBack",
                     {},
                     {{10, "frame", true}, {5, "frame", false}, {10, "frame", false}, {11, "frame", true}}},
        SequenceCase{"CapabilityWordsAreCaseSensitive",
                     {true, true, true, true, true},
                     {{1, "Input", false}, {2, "FRAME", false}, {3, "input ", false}, {4, "", false}}}),
    [](const auto& info) { return info.param.name; });

TEST(Gate, GrantsExactlyTheCapabilitiesItWasApprovedWith) {
    const std::vector<std::string> words{"input", "clipboard", "files", "audio", "recording"};
    for (std::size_t granted = 0; granted < words.size(); ++granted) {
        bool flags[5] = {};
        flags[granted] = true;
        Gate gate;
        ASSERT_TRUE(gate.approve(session, flags[0], flags[1], flags[2], flags[3], flags[4], 0));
        std::uint64_t sequence = 0;
        for (std::size_t asked = 0; asked < words.size(); ++asked) {
            EXPECT_EQ(gate.permit(session, ++sequence, words[asked]), asked == granted)
                << "granted " << words[granted] << ", asked " << words[asked];
        }
    }
}

TEST(Gate, RefusesRequestsOfAnotherSessionWithoutUsingUpTheirNumber) {
    Gate gate;
    ASSERT_TRUE(approve(gate, session));
    std::string upper = session;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const gate_state before = gate.state();

    EXPECT_FALSE(gate.permit(upper, 1, "frame"));
    EXPECT_FALSE(gate.permit(other_session, 1, "frame"));
    EXPECT_FALSE(gate.permit(session.substr(0, 35), 1, "frame"));
    EXPECT_FALSE(gate.permit(session + "0", 1, "frame"));
    EXPECT_EQ(gate.state(), before);
    EXPECT_TRUE(gate.permit(session, 1, "frame"));
}

TEST(Gate, RefusesEveryRequestWhileEmpty) {
    Gate gate;
    EXPECT_FALSE(gate.permit(session, 1, "frame"));
    EXPECT_FALSE(gate.permit("", 0, ""));
    EXPECT_EQ(gate.state(), gate_state{});
}

struct IdentifierCase {
    std::string name;
    std::string id;
    bool accepted;

    friend void PrintTo(const IdentifierCase& c, std::ostream* os) { *os << c.name; }
};

class GateIdentifier : public ::testing::TestWithParam<IdentifierCase> {};

TEST_P(GateIdentifier, IsAcceptedOnlyAsThirtySixHexDigitsOrDashes) {
    const IdentifierCase& c = GetParam();
    Gate gate;
    EXPECT_EQ(approve(gate, c.id), c.accepted);
    if (c.accepted) {
        EXPECT_EQ(gate.state().session_id, c.id);
    } else {
        EXPECT_EQ(gate.state(), gate_state{});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GateIdentifier,
    ::testing::Values(IdentifierCase{"UsualUuid", session, true},
                      IdentifierCase{"UpperCaseUuid", "0F8FAD5B-D9CB-469F-A165-70867728950E", true},
                      IdentifierCase{"DashesAnywhere", "0123456789abcdefABCDEF--------------", true},
                      IdentifierCase{"AllDashes", std::string(36, '-'), true},
                      IdentifierCase{"ThirtyFiveBytes", session.substr(0, 35), false},
                      IdentifierCase{"ThirtySevenBytes", session + "a", false},
                      IdentifierCase{"Empty", "", false},
                      IdentifierCase{"LetterG", "0f8fad5b-d9cb-469f-a165-70867728950g", false},
                      IdentifierCase{"Space", "0f8fad5b d9cb-469f-a165-70867728950e", false},
                      IdentifierCase{"Underscore", "0f8fad5b_d9cb-469f-a165-70867728950e", false},
                      IdentifierCase{"NulByte", std::string("0f8fad5b-d9cb-469f-a165-70867728950") + '\0', false},
                      IdentifierCase{"MultiByteCharacter", "0f8fad5b-d9cb-469f-a165-7086772895\xc3\xa9", false}),
    [](const auto& info) { return info.param.name; });

struct LifetimeCase {
    std::string name;
    std::uint64_t lifetime;
    bool accepted;
    std::optional<monotonic_instant> expires_at;

    friend void PrintTo(const LifetimeCase& c, std::ostream* os) { *os << c.name; }
};

class GateLifetime : public ::testing::TestWithParam<LifetimeCase> {};

TEST_P(GateLifetime, IsAtMostThreeHoursAndZeroMeansNoExpiry) {
    const LifetimeCase& c = GetParam();
    ManualClock clock;
    Gate gate(clock.fn());
    EXPECT_EQ(approve(gate, session, {}, c.lifetime), c.accepted);
    EXPECT_EQ(gate.state().session_id.has_value(), c.accepted);
    EXPECT_EQ(gate.state().expires_at, c.expires_at);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GateLifetime,
    ::testing::Values(LifetimeCase{"Zero", 0, true, std::nullopt},
                      LifetimeCase{"OneSecond", 1, true, monotonic_instant{1001, 250'000'000}},
                      LifetimeCase{"ThreeHours", 10800, true, monotonic_instant{11800, 250'000'000}},
                      LifetimeCase{"ThreeHoursAndASecond", 10801, false, std::nullopt},
                      LifetimeCase{"Largest", max_u64, false, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(Gate, ExpiresAtTheExactInstantItsLifetimeEnds) {
    ManualClock clock;
    Gate gate(clock.fn());
    ASSERT_TRUE(approve(gate, session, {}, 10800));

    clock.now = {11800, 249'999'999};
    EXPECT_TRUE(gate.permit(session, 1, "frame"));
    clock.now = {11800, 250'000'000};
    EXPECT_FALSE(gate.permit(session, 2, "frame"));
    EXPECT_EQ(gate.state(), gate_state{});
    EXPECT_TRUE(approve(gate, session, {}, 0));
}

TEST(Gate, ClearsAnExpiredSessionOnARequestNamingAnyIdentifier) {
    for (const std::string& asked : {other_session, std::string("junk")}) {
        ManualClock clock;
        Gate gate(clock.fn());
        ASSERT_TRUE(approve(gate, session, {.input = true}, 60));
        clock.now.seconds += 61;
        EXPECT_FALSE(gate.permit(asked, 1, "frame"));
        EXPECT_EQ(gate.state(), gate_state{}) << asked;
    }
}

TEST(Gate, KeepsAnExpiredSessionUntilARequestOrRevokeClearsIt) {
    ManualClock clock;
    Gate gate(clock.fn());
    ASSERT_TRUE(approve(gate, session, {}, 60));
    clock.now.seconds += 3600;
    EXPECT_FALSE(approve(gate, other_session, {}, 0));
    EXPECT_EQ(gate.state().session_id, session);

    gate.revoke();
    EXPECT_TRUE(approve(gate, other_session, {}, 0));
}

TEST(Gate, NeverExpiresASessionApprovedWithoutLifetime) {
    ManualClock clock;
    Gate gate(clock.fn());
    ASSERT_TRUE(approve(gate, session, {}, 0));
    clock.now.seconds += 10LL * 365 * 24 * 3600;
    EXPECT_TRUE(gate.permit(session, 1, "frame"));
}

TEST(Gate, RefusesASecondApprovalAndKeepsTheFirstSessionAsItWas) {
    Gate gate;
    ASSERT_TRUE(approve(gate, session, {.input = true, .audio = true}, 0));
    ASSERT_TRUE(gate.permit(session, 4, "input"));
    const gate_state before = gate.state();

    EXPECT_FALSE(approve(gate, session, {true, true, true, true, true}, 0));
    EXPECT_FALSE(approve(gate, other_session, {}, 60));
    EXPECT_FALSE(approve(gate, "bad", {}, 99999));
    EXPECT_EQ(gate.state(), before);
    EXPECT_FALSE(gate.permit(session, 4, "input"));
    EXPECT_TRUE(gate.permit(session, 5, "audio"));
}

TEST(Gate, RevokeEmptiesTheGateWhateverItHeld) {
    Gate gate;
    gate.revoke();
    EXPECT_EQ(gate.state(), gate_state{});
    ASSERT_TRUE(approve(gate, session, {true, true, true, true, true}, 60));
    ASSERT_TRUE(gate.permit(session, 9, "files"));

    gate.revoke();
    EXPECT_EQ(gate.state(), gate_state{});
    EXPECT_FALSE(gate.permit(session, 10, "frame"));

    // A new approval of the same session starts its numbering afresh.
    ASSERT_TRUE(approve(gate, session));
    EXPECT_TRUE(gate.permit(session, 1, "frame"));
}

TEST(Gate, StoresItsOwnCopyOfTheIdentifier) {
    Gate gate;
    std::string id = session;
    ASSERT_TRUE(approve(gate, id));
    id.assign(36, '-');
    EXPECT_TRUE(gate.permit(session, 1, "frame"));
}

TEST(Gate, ReadsTheRealClockByDefault) {
    const monotonic_instant before = system_monotonic_now();
    Gate gate;
    ASSERT_TRUE(approve(gate, session, {}, 1));
    ASSERT_TRUE(gate.state().expires_at);
    EXPECT_GE(gate.state().expires_at->seconds, before.seconds + 1);
    EXPECT_TRUE(gate.permit(session, 1, "frame"));
}

}  // namespace
}  // namespace corvane
