// Connections to a server that stops answering or is restarted: every wait
// ends at its bound, a missed bound loses the connection, and a slot finds
// the server again once it answers.

#include "platform/x11/connection_x11.hpp"
#include "tests/x11/xvfb.hpp"

#include <gtest/gtest.h>

#include <xcb/randr.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using platform::x11::Connection;
using platform::x11::ConnectionSlot;
using Clock = std::chrono::steady_clock;

bool pointerAnswers(Connection& conn) {
  return conn.reply<xcb_query_pointer_reply_t>(xcb_query_pointer(conn.get(), conn.root())) != nullptr;
}

class StalledServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(xvfb_.running()); }
  void TearDown() override { xvfb_.resume(); }

  testing::Xvfb xvfb_{640, 480};
};

TEST_F(StalledServer, ConnectingGivesUpAtItsBound) {
  xvfb_.stop();
  const auto begun = Clock::now();
  Connection conn(300ms);
  EXPECT_FALSE(conn.ok());
  EXPECT_LT(Clock::now() - begun, 2s);
}

TEST_F(StalledServer, EveryKindOfWaitEndsAtItsBoundAndLosesTheConnection) {
  struct Case {
    const char* name;
    std::function<bool(Connection&)> wait;  // true when the server answered
  };
  const std::vector<Case> cases{
      {"reply", pointerAnswers},
      {"check", [](Connection& c) { return c.check(xcb_map_window_checked(c.get(), c.root())); }},
      {"extension", [](Connection& c) { return c.hasExtension(&xcb_randr_id); }},
      {"atom", [](Connection& c) { return c.atom("CORVANE_TEST_ATOM") != XCB_ATOM_NONE; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(Connection::kReplyTimeout, 300ms);
    ASSERT_TRUE(conn.ok());
    xvfb_.stop();
    const auto begun = Clock::now();
    EXPECT_FALSE(c.wait(conn));
    EXPECT_LT(Clock::now() - begun, 2s);
    EXPECT_FALSE(conn.ok());
    // Lost for good: the next question fails at once, even with the server back.
    xvfb_.resume();
    EXPECT_FALSE(pointerAnswers(conn));
  }
}

TEST_F(StalledServer, AShortStallWithinTheBoundIsNoLoss) {
  Connection conn(Connection::kReplyTimeout, 3000ms);
  ASSERT_TRUE(conn.ok());
  xvfb_.stop();
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    xvfb_.resume();
  });
  EXPECT_TRUE(pointerAnswers(conn));
  later.join();
  EXPECT_TRUE(conn.ok());
}

// Several threads waiting on one connection while its server stands still:
// one short stall costs none of them its answer, a long one ends every wait
// at the bound.
TEST_F(StalledServer, ThreadsWaitingOnOneConnectionShareItsFate) {
  struct Case {
    const char* name;
    std::chrono::milliseconds bound;
    bool answered;
  };
  for (const Case& c : {Case{"a stall within the bound", 3000ms, true}, Case{"a stall past it", 300ms, false}}) {
    SCOPED_TRACE(c.name);
    Connection conn(Connection::kReplyTimeout, c.bound);
    ASSERT_TRUE(conn.ok());
    xvfb_.stop();
    std::atomic<int> answers{0};
    std::vector<std::thread> waiters;
    const auto begun = Clock::now();
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&] {
        if (pointerAnswers(conn)) answers.fetch_add(1);
      });
    }
    std::this_thread::sleep_for(c.answered ? 300ms : 600ms);
    xvfb_.resume();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(answers.load(), c.answered ? 4 : 0);
    EXPECT_EQ(conn.ok(), c.answered);
    EXPECT_LT(Clock::now() - begun, 2s + c.bound);
  }
}

TEST_F(StalledServer, ASlotWaitsForAStoppedServerOnceAndFindsItAgainWhenItAnswers) {
  ConnectionSlot slot(300ms, 300ms);
  auto first = slot.get();
  ASSERT_TRUE(first);
  xvfb_.stop();
  EXPECT_FALSE(pointerAnswers(*first));
  // The connection in its place cannot be made while the server is stopped;
  // the first caller waits for it up to its bound, later ones not at all.
  auto begun = Clock::now();
  EXPECT_FALSE(slot.get());
  EXPECT_LT(Clock::now() - begun, 2s);
  begun = Clock::now();
  EXPECT_FALSE(slot.get());
  EXPECT_LT(Clock::now() - begun, 200ms);

  xvfb_.resume();
  std::shared_ptr<Connection> again;
  for (int i = 0; i < 50 && !again; ++i) {
    again = slot.get();
    if (!again) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(again);
  EXPECT_NE(again, first);
  EXPECT_TRUE(pointerAnswers(*again));
}

TEST_F(StalledServer, ASlotFindsARestartedServerOnItsFirstQuestion) {
  ConnectionSlot slot(1000ms, 2000ms);
  auto first = slot.get();
  ASSERT_TRUE(first);
  ASSERT_TRUE(pointerAnswers(*first));
  ASSERT_TRUE(xvfb_.restart());
  // The old connection has seen nothing of it yet; the slot notices the
  // hang-up before handing it out.
  auto next = slot.get();
  ASSERT_TRUE(next);
  EXPECT_NE(next, first);
  EXPECT_TRUE(pointerAnswers(*next));
}

TEST_F(StalledServer, ASlotFindsAServerThatComesBackDuringItsHoldOff) {
  ConnectionSlot slot(300ms, 1000ms);
  ASSERT_TRUE(slot.get());
  xvfb_.kill();
  EXPECT_FALSE(slot.get());  // a failed attempt: held off from now on
  ASSERT_TRUE(xvfb_.restart());
  auto again = slot.get();
  ASSERT_TRUE(again);
  EXPECT_TRUE(pointerAnswers(*again));
}

TEST(NoServer, ASlotHoldsOffAfterAFailedAttempt) {
  setenv("DISPLAY", ":65000", 1);
  ConnectionSlot slot(300ms, 300ms);
  EXPECT_FALSE(slot.get());
  const auto begun = Clock::now();
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(slot.get());
  EXPECT_LT(Clock::now() - begun, 200ms);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

using namespace std::chrono_literals;
using platform::x11::Connection;
using platform::x11::ConnectionSlot;

// Threads asking over one connection at once, as the frames queues do: each
// gets the reply to its own question, however the replies were read off the
// socket, and the connection stays up.
TEST(ConnectionConcurrency, ThreadsAskingOverOneConnectionEachGetTheirOwnReplies) {
  testing::Xvfb xvfb(640, 480);
  ASSERT_TRUE(xvfb.running());
  Connection conn(Connection::kReplyTimeout, 2000ms);
  ASSERT_TRUE(conn.ok());
  constexpr int kThreads = 6;
  constexpr int kRounds = 150;
  std::atomic<int> wrong{0}, lost{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < kThreads; ++t) {
    askers.emplace_back([&, t] {
      const std::string name = "CORVANE_TEST_ASKER_" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        // A question whose answer tells whose it is, and one without.
        auto atom = conn.reply<xcb_intern_atom_reply_t>(
            xcb_intern_atom(conn.get(), 0, static_cast<std::uint16_t>(name.size()), name.data()));
        if (!atom) {
          lost.fetch_add(1);
          continue;
        }
        if (conn.atomName(atom->atom) != name) wrong.fetch_add(1);
        if (!conn.check(xcb_map_window_checked(conn.get(), conn.root()))) lost.fetch_add(1);
      }
    });
  }
  for (auto& t : askers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(lost.load(), 0);
  EXPECT_TRUE(conn.ok());
}

// Several threads share one slot, as the frames queues of several channels
// do, while its server stops, comes back and is restarted under them.
TEST(ConnectionSlotConcurrency, ThreadsSharingASlotAllFindTheServerAgainAfterStallsAndARestart) {
  testing::Xvfb xvfb(640, 480);
  ASSERT_TRUE(xvfb.running());
  ConnectionSlot slot(200ms, 200ms);
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < 4; ++i) {
    askers.emplace_back([&] {
      while (!done.load()) {
        if (auto conn = slot.get()) {
          if (conn->reply<xcb_query_pointer_reply_t>(xcb_query_pointer(conn->get(), conn->root()))) {
            answered.fetch_add(1);
          }
        } else {
          std::this_thread::sleep_for(10ms);
        }
      }
    });
  }
  for (int round = 0; round < 2; ++round) {
    std::this_thread::sleep_for(150ms);
    xvfb.stop();
    std::this_thread::sleep_for(400ms);
    xvfb.resume();
  }
  EXPECT_TRUE(xvfb.restart());
  // Each thread gets answers again.
  answered = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (answered.load() < 40 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  done = true;
  for (auto& t : askers) t.join();
  EXPECT_GE(answered.load(), 40);
}

}  // namespace
}  // namespace corvane
