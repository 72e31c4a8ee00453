// Desktop services against a real X server: screen-change notifications.

#include "platform/desktop.hpp"
#include "tests/x11/xvfb.hpp"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace corvane {
namespace {

// Runs the loop until `done` or the time is up.
bool runUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
  return done();
}

TEST(X11Desktop, AMonitorAddedOrRemovedIsAScreenChange) {
  testing::Xvfb xvfb(3200, 1200, testing::twoMonitors());
  ASSERT_TRUE(xvfb.running());
  asio::io_context main;
  auto desktop = platform::makeSystemDesktop(main);
  int changes = 0;
  desktop->subscribeScreenChanges([&] { ++changes; });
  runUntil(main, [] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(changes, 0);

  std::thread([&] { xvfb.run({"xrandr", "--setmonitor", "extra", "200/50x200/50+3000+1000", "none"}); }).join();
  EXPECT_TRUE(runUntil(main, [&] { return changes > 0; }, std::chrono::seconds(3)));

  changes = 0;
  std::thread([&] { xvfb.run({"xrandr", "--delmonitor", "extra"}); }).join();
  EXPECT_TRUE(runUntil(main, [&] { return changes > 0; }, std::chrono::seconds(3)));
}

TEST(X11Desktop, AnUnsubscribedHandlerIsNotCalled) {
  testing::Xvfb xvfb(3200, 1200, testing::twoMonitors());
  asio::io_context main;
  auto desktop = platform::makeSystemDesktop(main);
  int changes = 0, others = 0;
  auto token = desktop->subscribeScreenChanges([&] { ++changes; });
  desktop->subscribeScreenChanges([&] { ++others; });
  desktop->unsubscribeScreenChanges(token);
  std::thread([&] { xvfb.run({"xrandr", "--setmonitor", "extra", "200/50x200/50+3000+1000", "none"}); }).join();
  EXPECT_TRUE(runUntil(main, [&] { return others > 0; }, std::chrono::seconds(3)));
  EXPECT_EQ(changes, 0);
}

}  // namespace
}  // namespace corvane
