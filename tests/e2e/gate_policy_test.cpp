// The real corvane_policy over pipes, as the host runs it.

#include <errno.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "tests/support/process.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::runProcess;

const std::string policy = CORVANE_BIN_DIR "/corvane_policy";
const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string approve(const std::string& flags = "1\t0\t0\t0\t0", const std::string& lifetime = "60") {
    return "approve\t" + id + "\t" + flags + "\t" + lifetime + "\n";
}

std::string permit(const std::string& sequence, const std::string& capability = "frame") {
    return "permit\t" + id + "\t" + sequence + "\t" + capability + "\n";
}

// "permit" for the sequence 1 written with leading zeros to `length` bytes.
std::string permit_of_length(std::size_t length) {
    const std::size_t fixed = permit("").size() - 1;
    return "permit\t" + id + "\t" + std::string(length - fixed - 1, '0') + "1\tframe\n";
}

struct BinaryCase {
    std::string name;
    std::string input;
    std::string output;

    friend void PrintTo(const BinaryCase& c, std::ostream* os) { *os << c.name; }
};

class GatePolicyBinary : public ::testing::TestWithParam<BinaryCase> {};

TEST_P(GatePolicyBinary, AnswersOnStandardOutputAndExitsQuietly) {
    const BinaryCase& c = GetParam();
    const auto run = runProcess(policy, c.input);
    ASSERT_TRUE(run.exit);
    EXPECT_TRUE(run.exit->exitedWith(0)) << "code " << run.exit->code << " signal " << run.exit->signal;
    EXPECT_EQ(run.out, c.output);
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GatePolicyBinary,
    ::testing::Values(
        BinaryCase{"RevokeWithAndWithoutCrLf", "revoke\nrevoke\r\nrevoke\t\n", "allow\nallow\ndeny\n"},
        BinaryCase{"LoneCarriageReturnAtEndOfInput", "revoke\nrevoke\r", "allow\ndeny\n"},
        BinaryCase{"EmptyLine", "\n", "deny\n"},
        BinaryCase{"LineOf256BytesIsAnswered", approve() + permit_of_length(256), "allow\nallow\n"},
        BinaryCase{"LineOf257BytesEndsTheProgram", approve() + permit_of_length(257) + permit("2"), "allow\n"},
        BinaryCase{"InvalidUtf8EndsTheProgram", "revoke\n\xfe\xff\nrevoke\n", "allow\n"},
        BinaryCase{"SequenceNumberRule",
                   approve() + permit("+5") + permit("-5") + permit("5 ") + permit("") + permit("6"),
                   "allow\nallow\ndeny\ndeny\ndeny\nallow\n"},
        BinaryCase{"MalformedLifetimesAreDeniedAndStoreNothing",
                   approve("1\t0\t0\t0\t0", std::string(20, '9')) + approve("1\t0\t0\t0\t0", "10800 ") +
                       approve("1\t0\t0\t0\t0", "-1") + approve("1\t0\t0\t0\t0", "") + permit("1", "input") +
                       approve("1\t0\t0\t0\t0", "+0") + permit("1", "input"),
                   "deny\ndeny\ndeny\ndeny\ndeny\nallow\nallow\n"},
        BinaryCase{"BadFlagsAreDeniedAndStoreNothing",
                   approve("2\t0\t0\t0\t0") + approve("true\t0\t0\t0\t0") + approve("\t0\t0\t0\t0") + approve(),
                   "deny\ndeny\ndeny\nallow\n"},
        BinaryCase{"NineFieldsAreDenied", "approve\t" + id + "\t1\t0\t0\t0\t0\t60\t\n", "deny\n"},
        BinaryCase{"CommandWordsAreCaseSensitive",
                   approve() + "Permit\t" + id + "\t1\tframe\nPERMIT\t" + id + "\t1\tframe\nREVOKE\n" + permit("1"),
                   "allow\ndeny\ndeny\ndeny\nallow\n"},
        BinaryCase{"ReplayedRequestIsDenied",
                   approve() + permit("1", "input") + permit("1", "input") + "revoke\n" + permit("2", "input"),
                   "allow\nallow\ndeny\nallow\ndeny\n"}),
    [](const auto& info) { return info.param.name; });

TEST(GatePolicyProcess, AnswersEachLineBeforeTheNextOneIsSent) {
    ChildProcess gate(policy);
    const std::pair<std::string, std::string> conversation[] = {
        {approve(), "allow"}, {permit("1", "input"), "allow"}, {permit("1", "input"), "deny"},
        {permit("2", "audio"), "deny"}, {"revoke\n", "allow"}, {permit("3"), "deny"}};
    for (const auto& [request, answer] : conversation) {
        ASSERT_TRUE(gate.writeStdin(request));
        EXPECT_EQ(gate.readStdoutLine(5s), answer) << request;
    }
    gate.closeStdin();
    const auto exit = gate.waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(0));
}

TEST(GatePolicyProcess, AnswersThreeLinesSentAtOnceInOrder) {
    ChildProcess gate(policy);
    ASSERT_TRUE(gate.writeStdin(approve() + permit("1", "clipboard") + permit("2", "input")));
    EXPECT_EQ(gate.readStdoutLine(), "allow");
    EXPECT_EQ(gate.readStdoutLine(), "deny");
    EXPECT_EQ(gate.readStdoutLine(), "allow");
}

TEST(GatePolicyProcess, EndsOnItsOwnAtAnOverlongLineWhileInputStaysOpen) {
    for (const std::string& bad : {permit_of_length(257), std::string(1 << 20, 'x'), std::string("\xc3(\n")}) {
        ChildProcess gate(policy);
        ASSERT_TRUE(gate.writeStdin("revoke\n"));
        EXPECT_EQ(gate.readStdoutLine(), "allow");
        gate.writeStdin(bad);  // may fail once the gate has stopped reading
        const auto exit = gate.waitForExit(5s);
        ASSERT_TRUE(exit) << "still running with input open";
        EXPECT_TRUE(exit->exitedWith(0));
        EXPECT_EQ(gate.readStdoutToEnd(), "");
        EXPECT_EQ(gate.stderrText(), "");
    }
}

TEST(GatePolicyProcess, ReportsAClosedOutputPipeOnOneLineAndExitsWithOne) {
    ChildProcess gate(policy);
    gate.closeStdout();
    ASSERT_TRUE(gate.writeStdin("revoke\nrevoke\n"));
    gate.closeStdin();
    const auto exit = gate.waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exitedWith(1)) << "code " << exit->code << " signal " << exit->signal;
    const std::string& err = gate.stderrText();
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

TEST(GatePolicyProcess, WaitsForTheLineFeedBeforeAnswering) {
    ChildProcess gate(policy);
    ASSERT_TRUE(gate.writeStdin("revo"));
    EXPECT_EQ(gate.readStdoutLine(200ms), std::nullopt);
    ASSERT_TRUE(gate.writeStdin("ke\n"));
    EXPECT_EQ(gate.readStdoutLine(), "allow");
}

TEST(GatePolicyProcess, IsKilledWhenItsTestLetsGoOfIt) {
    pid_t pid = -1;
    {
        ChildProcess gate(policy);
        pid = gate.pid();
        ASSERT_TRUE(gate.writeStdin("revoke\n"));
        ASSERT_EQ(gate.readStdoutLine(), "allow");
    }
    // Reaped as well as killed: the pid no longer names any process of ours.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(GatePolicyProcess, HoldsNoSessionAfterARestart) {
    EXPECT_EQ(runProcess(policy, approve()).out, "allow\n");
    EXPECT_EQ(runProcess(policy, permit("1")).out, "deny\n");
}

}  // namespace
}  // namespace corvane
