#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace corvane {

// Calls `tick` on the main loop after `first`, then every `period`, counted
// from the planned instants rather than from when a tick ran, so a late tick
// does not push every later one back. Ticks that a busy loop missed entirely
// are skipped, not run in a burst. No tick runs once the timer is destroyed.
// Main thread.
class PeriodicTimer {
 public:
  PeriodicTimer(asio::io_context& main, std::chrono::steady_clock::duration first,
                std::chrono::steady_clock::duration period, std::function<void()> tick);
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

 private:
  struct State {
    State(asio::io_context& main, std::chrono::steady_clock::time_point at) : timer(main, at) {}
    asio::steady_timer timer;
    std::chrono::steady_clock::duration period{};
    std::function<void()> tick;
    bool stopped = false;
  };
  // The pending wait holds the state, so a tick already due when the timer
  // is destroyed finds `stopped` instead of freed memory.
  static void arm(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace corvane
