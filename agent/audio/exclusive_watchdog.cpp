#include "agent/audio/exclusive_watchdog.hpp"

namespace corvane {

TimerWatchdog::TimerWatchdog(std::chrono::nanoseconds delay, std::function<void()> expired)
    : delay_(delay), expired_(std::move(expired)), thread_([this] { serve(); }) {}

TimerWatchdog::~TimerWatchdog() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    quitting_ = true;
    armed_ = false;
  }
  changed_.notify_all();
  thread_.join();
}

void TimerWatchdog::arm() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    armed_ = true;
    deadline_ = std::chrono::steady_clock::now() + delay_;
  }
  changed_.notify_all();
}

void TimerWatchdog::cancel() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    armed_ = false;
  }
  changed_.notify_all();
}

void TimerWatchdog::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!quitting_) {
    if (!armed_) {
      changed_.wait(lock);
      continue;
    }
    // steady_clock is CLOCK_MONOTONIC: it does not run while the machine
    // sleeps, so a suspended laptop does not count as a silent host.
    if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ && !quitting_ &&
        std::chrono::steady_clock::now() >= deadline_) {
      armed_ = false;
      lock.unlock();
      expired_();
      lock.lock();
    }
  }
}

}  // namespace corvane
