#include <gtest/gtest.h>

#include <chrono>

#include "agent/runloop/periodic_timer.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(PeriodicTimer, WithNoFirstDelayTicksAsSoonAsTheLoopRuns) {
  asio::io_context main;
  int ticks = 0;
  PeriodicTimer timer(main, 0s, 1h, [&] { ++ticks; });
  main.poll();
  EXPECT_EQ(ticks, 1);
}

TEST(PeriodicTimer, WaitsForItsFirstDelay) {
  asio::io_context main;
  int ticks = 0;
  PeriodicTimer timer(main, 1h, 1h, [&] { ++ticks; });
  main.poll();
  EXPECT_EQ(ticks, 0);
}

TEST(PeriodicTimer, KeepsTickingEveryPeriod) {
  asio::io_context main;
  int ticks = 0;
  PeriodicTimer timer(main, 0s, 2ms, [&] { ++ticks; });
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (ticks < 4 && std::chrono::steady_clock::now() < deadline) main.run_one_for(100ms);
  EXPECT_EQ(ticks, 4);
}

TEST(PeriodicTimer, ATickAlreadyDueDoesNotRunOnceTheTimerIsGone) {
  asio::io_context main;
  int ticks = 0;
  {
    PeriodicTimer timer(main, 0s, 1ms, [&] { ++ticks; });
  }
  main.run_for(10ms);
  EXPECT_EQ(ticks, 0);
}

}  // namespace
}  // namespace corvane
