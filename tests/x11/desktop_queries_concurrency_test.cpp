// The per-frame desktop questions asked from several threads at once, as the
// channels' frames queues and the main loop's pointer check ask them.

#include "platform/x11/desktop_queries_x11.hpp"
#include "tests/x11/test_window.hpp"
#include "tests/x11/xvfb.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using platform::x11::DesktopQueries;

// Asks every question from `threads` threads at once, `rounds` times each;
// the number of answers that were missing.
int askTogether(DesktopQueries& queries, int threads, int rounds) {
  std::atomic<int> missing{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < threads; ++t) {
    askers.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        if (!queries.pointer(false)) ++missing;
        if (!queries.onScreenWindows(false)) ++missing;
        queries.frontmostProcess(false);  // no focused window here: no answer is the right one
      }
    });
  }
  for (auto& a : askers) a.join();
  return missing.load();
}

TEST(X11DesktopQueriesConcurrency, QuestionsFromManyThreadsAllGetTheirAnswers) {
  testing::Xvfb xvfb(1280, 720);
  ASSERT_TRUE(xvfb.running());
  DesktopQueries queries;
  EXPECT_EQ(askTogether(queries, 8, 50), 0);
}

TEST(X11DesktopQueriesConcurrency, WindowsChangingWhileManyThreadsAskEndInTheLastAnswerEverywhere) {
  testing::Xvfb xvfb(1280, 720);
  ASSERT_TRUE(xvfb.running());
  testing::TestClient client;
  const auto window = client.createWindow(0, 0, 100, 100, 0xff0000, false);
  DesktopQueries queries;
  std::atomic<bool> moving{true};
  std::thread mover([&] {
    for (int i = 1; i <= 40; ++i) {
      client.moveWindow(window, i * 10, 5);
      if (i % 10 == 0) client.destroy(client.createWindow(600, 600, 10, 10, 0xff, false));
    }
    moving = false;
  });
  std::atomic<int> missing{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < 6; ++t) {
    askers.emplace_back([&, t] {
      while (moving.load()) {
        if (!queries.onScreenWindows(t == 0)) ++missing;
        queries.frontmostProcess(t == 0);
      }
    });
  }
  mover.join();
  for (auto& a : askers) a.join();
  EXPECT_EQ(missing.load(), 0);
  client.sync();
  client.sync();
  for (const bool onMainLoop : {false, true}) {
    auto windows = queries.onScreenWindows(onMainLoop);
    ASSERT_TRUE(windows);
    ASSERT_EQ(windows->size(), 1u);
    EXPECT_EQ(windows->front().bounds.x, 400);
  }
}

TEST(X11DesktopQueriesConcurrency, TheFirstQuestionsAfterTheServerCameBackAreAnswered) {
  // The questions start out with a server, as the agent does.
  auto before = std::make_unique<testing::Xvfb>(1280, 720);
  ASSERT_TRUE(before->running());
  DesktopQueries queries;
  ASSERT_EQ(askTogether(queries, 8, 5), 0);
  before->kill();
  before.reset();
  testing::Xvfb after(1280, 720);
  ASSERT_TRUE(after.running());
  // None of the connections to the server that went away is used again.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(queries.pointer(false).has_value()) << "question " << i;
  EXPECT_EQ(askTogether(queries, 8, 5), 0);
}

}  // namespace
}  // namespace corvane
