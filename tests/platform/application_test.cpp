#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <unistd.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "platform/application.hpp"
#include "platform/sim/application_sim.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(SimApplication, RecordsTheActivationPolicyItWasGiven) {
  asio::io_context main;
  sim::SimApplication application(main);
  EXPECT_FALSE(application.activationPolicy.has_value());
  application.setActivationPolicy(ActivationPolicy::accessory);
  EXPECT_EQ(application.activationPolicy, ActivationPolicy::accessory);
  EXPECT_EQ(&application.mainLoop(), &main);
}

TEST(SimApplication, CountsTerminateWithoutStoppingTheLoopTheTestDrives) {
  asio::io_context main;
  sim::SimApplication application(main);
  bool laterHandlerRan = false;
  asio::post(main, [&] {
    application.terminate();
    asio::post(main, [&] { laterHandlerRan = true; });
  });
  main.run();
  EXPECT_EQ(application.terminateRequests.load(), 1);
  EXPECT_TRUE(laterHandlerRan);
}

TEST(SystemApplication, RunKeepsAnIdleLoopAliveUntilTerminate) {
  asio::io_context main;
  auto application = makeSystemApplication(main);
  asio::steady_timer idle(main, 50ms);
  bool timerFired = false;
  // Between the two handlers the loop has nothing to do; it must keep running.
  idle.async_wait([&](const asio::error_code&) {
    timerFired = true;
    application->terminate();
  });
  application->run();
  EXPECT_TRUE(timerFired);
}

TEST(SystemApplication, TerminateStopsTheLoopAfterTheRunningHandler) {
  asio::io_context main;
  auto application = makeSystemApplication(main);
  bool restOfHandlerRan = false;
  bool nextHandlerRan = false;
  asio::post(main, [&] {
    application->terminate();
    restOfHandlerRan = true;
  });
  asio::post(main, [&] { nextHandlerRan = true; });
  application->run();
  EXPECT_TRUE(restOfHandlerRan);
  EXPECT_FALSE(nextHandlerRan);
}

TEST(ApplicationConcurrency, TerminateFromAnotherThreadEndsRun) {
  asio::io_context main;
  auto application = makeSystemApplication(main);
  std::thread other([&] {
    std::this_thread::sleep_for(20ms);
    application->terminate();
  });
  application->run();  // returns, or the test times out
  other.join();
  SUCCEED();
}

class AReadableWatch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int readEnd() const { return fds_[0]; }
  void writeByte() { ASSERT_EQ(::write(fds_[1], "x", 1), 1); }

 private:
  int fds_[2] = {-1, -1};
};

TEST_F(AReadableWatch, CallsBackOnTheLoopEachTimeTheDescriptorHasData) {
  asio::io_context main;
  int calls = 0;
  ReadableWatch watch(main, readEnd(), [&] {
    char byte;
    ASSERT_EQ(::read(readEnd(), &byte, 1), 1);
    ++calls;
  });
  main.poll();
  EXPECT_EQ(calls, 0);
  // The pending wait keeps the loop busy, so run one handler at a time.
  writeByte();
  while (calls < 1 && main.run_one_for(1s) > 0) {
  }
  EXPECT_EQ(calls, 1);
  writeByte();
  while (calls < 2 && main.run_one_for(1s) > 0) {
  }
  EXPECT_EQ(calls, 2);
}

TEST_F(AReadableWatch, StopsCallingOnceDestroyedAndLeavesTheDescriptorOpen) {
  asio::io_context main;
  int calls = 0;
  {
    ReadableWatch watch(main, readEnd(), [&] { ++calls; });
  }
  writeByte();
  main.run_for(50ms);
  EXPECT_EQ(calls, 0);
  char byte;
  EXPECT_EQ(::read(readEnd(), &byte, 1), 1);  // still ours, still open
}

TEST_F(AReadableWatch, MayBeDestroyedFromItsOwnCallback) {
  asio::io_context main;
  int calls = 0;
  std::unique_ptr<ReadableWatch> watch;
  watch = std::make_unique<ReadableWatch>(main, readEnd(), [&] {
    ++calls;
    watch.reset();
  });
  writeByte();
  main.run_for(100ms);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(watch, nullptr);
}

}  // namespace
}  // namespace corvane::platform
