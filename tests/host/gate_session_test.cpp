// The gate lines of one viewing session, checked against the real gate.

#include "host/core/gate_session.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

namespace corvane::host {
namespace {

TEST(HostGateSession, SessionIdsAreFreshUuidShapedStrings) {
  std::string a = GateSession::newSessionId(), b = GateSession::newSessionId();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
}

TEST(HostGateSession, PermitsCarryRisingSequencesAndAnswersGoInOrder) {
  GateSession g("11111111-2222-3333-4444-555555555555");
  std::vector<std::string> got;
  auto rec = [&](std::string name) { return [&got, name](bool ok) { got.push_back(name + (ok ? "+" : "-")); }; };
  EXPECT_EQ(g.approve({true, false, true, 60}, rec("approve")),
            "approve\t11111111-2222-3333-4444-555555555555\t1\t0\t0\t1\t0\t60\n");
  EXPECT_EQ(g.permit("input", rec("p1")), "permit\t11111111-2222-3333-4444-555555555555\t1\tinput\n");
  EXPECT_EQ(g.permit("audio", rec("p2")), "permit\t11111111-2222-3333-4444-555555555555\t2\taudio\n");
  EXPECT_EQ(g.waiting(), 3u);
  EXPECT_TRUE(g.answer("allow"));
  EXPECT_FALSE(g.answer("deny"));
  EXPECT_FALSE(g.answer("garbage"));  // anything but "allow" refuses
  EXPECT_EQ(got, (std::vector<std::string>{"approve+", "p1-", "p2-"}));
  EXPECT_FALSE(g.answer("allow"));  // nothing waiting
  // A new viewer starts again from sequence 1 under a new identifier.
  g.restart("aaaaaaaa-2222-3333-4444-555555555555");
  EXPECT_EQ(g.permit("input", {}), "permit\taaaaaaaa-2222-3333-4444-555555555555\t1\tinput\n");
}

TEST(HostGateSession, AGoneGateRefusesEveryWaitingQuestion) {
  GateSession g("11111111-2222-3333-4444-555555555555");
  int refused = 0;
  g.approve({}, [&](bool ok) { refused += !ok; });
  g.permit("input", [&](bool ok) { refused += !ok; });
  g.fail();
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(g.waiting(), 0u);
}

TEST(HostGateSession, AQuestionUnansweredPastTheBoundIsOverdue) {
  auto now = GateSession::Clock::time_point{};
  GateSession g("11111111-2222-3333-4444-555555555555", [&] { return now; });
  EXPECT_FALSE(g.overdue(std::chrono::seconds(2))) << "nothing asked";
  g.approve({}, {});
  now += std::chrono::milliseconds(1500);
  g.permit("input", {});
  EXPECT_FALSE(g.overdue(std::chrono::seconds(2)));
  now += std::chrono::milliseconds(600);
  EXPECT_TRUE(g.overdue(std::chrono::seconds(2))) << "the approval has waited 2.1 s";
  g.answer("allow");
  EXPECT_FALSE(g.overdue(std::chrono::seconds(2))) << "the permit has waited 0.6 s";
  now += std::chrono::seconds(2);
  EXPECT_TRUE(g.overdue(std::chrono::seconds(2)));
  g.fail();
  EXPECT_FALSE(g.overdue(std::chrono::seconds(2)));
}

// The lines this host writes, fed to corvane_policy: the answers are those
// the host expects for its grants.
TEST(HostGateSession, TheRealGateAnswersTheHostsLines) {
  GateSession g(GateSession::newSessionId());
  std::string lines;
  lines += g.approve({true, false, false, 0}, {});
  lines += g.permit("input", {});
  lines += g.permit("audio", {});   // not granted
  lines += g.permit("input", {});   // the refused one used up its number
  lines += g.revoke();
  lines += g.permit("input", {});   // after the viewer left
  g.restart(GateSession::newSessionId());
  lines += g.approve({false, false, true, 0}, {});
  lines += g.permit("input", {});
  lines += g.permit("audio", {});
  auto r = testing::runProcess(std::string(CORVANE_BIN_DIR) + "/corvane_policy", lines);
  ASSERT_TRUE(r.exit && r.exit->exitedWith(0)) << r.err;
  EXPECT_EQ(r.out, "allow\nallow\ndeny\nallow\nallow\ndeny\nallow\ndeny\nallow\n");
}

}  // namespace
}  // namespace corvane::host
