#include "agent/audio/exclusive_watchdog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

// Records when the watchdog fired. Real time passes in these tests because the
// watchdog is a real timer; they check only that it never fires early and
// that it does fire, never how late.
struct Firings {
  std::mutex mutex;
  std::vector<SteadyTime> at;

  void fired() {
    std::lock_guard<std::mutex> hold(mutex);
    at.push_back(std::chrono::steady_clock::now());
  }
  std::size_t count() {
    std::lock_guard<std::mutex> hold(mutex);
    return at.size();
  }
  bool waitFor(std::size_t n, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (count() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

TEST(WatchdogConcurrency, FiresOnceAFullDelayAfterArming) {
  Firings firings;
  TimerWatchdog watchdog(80ms, [&] { firings.fired(); });
  const auto armed = std::chrono::steady_clock::now();
  watchdog.arm();
  ASSERT_TRUE(firings.waitFor(1));
  EXPECT_GE(firings.at[0] - armed, 80ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(firings.count(), 1u);  // one-shot: nothing more without a new arming
}

TEST(WatchdogConcurrency, ReArmingPushesTheDeadlineBack) {
  Firings firings;
  TimerWatchdog watchdog(150ms, [&] { firings.fired(); });
  watchdog.arm();
  SteadyTime lastArmed;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(50ms);
    lastArmed = std::chrono::steady_clock::now();
    watchdog.arm();
  }
  ASSERT_TRUE(firings.waitFor(1));
  EXPECT_GE(firings.at[0] - lastArmed, 150ms);
}

TEST(WatchdogConcurrency, DoesNotFireBeforeItIsArmedOrAfterItIsCancelled) {
  Firings firings;
  {
    TimerWatchdog watchdog(30ms, [&] { firings.fired(); });
    std::this_thread::sleep_for(80ms);
    watchdog.arm();
    watchdog.cancel();
    std::this_thread::sleep_for(120ms);
  }
  EXPECT_EQ(firings.count(), 0u);
}

TEST(WatchdogConcurrency, CanBeArmedAgainAfterFiring) {
  Firings firings;
  TimerWatchdog watchdog(20ms, [&] { firings.fired(); });
  watchdog.arm();
  ASSERT_TRUE(firings.waitFor(1));
  watchdog.arm();
  ASSERT_TRUE(firings.waitFor(2));
}

TEST(WatchdogConcurrency, DestroyingAnArmedWatchdogNeverFiresIt) {
  Firings firings;
  {
    TimerWatchdog watchdog(10s, [&] { firings.fired(); });
    watchdog.arm();
  }
  EXPECT_EQ(firings.count(), 0u);
}

}  // namespace
}  // namespace corvane
