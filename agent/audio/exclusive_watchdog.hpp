#pragma once
// The exclusive-audio watchdog: a one-shot deadline that only a heartbeat
// pushes back. When it passes, the host is taken to be gone.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace corvane {

class Watchdog {
 public:
  virtual ~Watchdog() = default;
  // (Re)arms the deadline to one full delay from now. Main thread.
  virtual void arm() = 0;
  // Disarms; an expiry that has not started will not come. Main thread.
  virtual void cancel() = 0;
};

// A real timer on the monotonic clock, served by a thread of its own so that
// it fires whatever the main thread is blocked in.
class TimerWatchdog final : public Watchdog {
 public:
  // `expired` runs on the timer's thread, once per arming that runs out.
  TimerWatchdog(std::chrono::nanoseconds delay, std::function<void()> expired);
  ~TimerWatchdog() override;  // cancels and waits for the thread
  TimerWatchdog(const TimerWatchdog&) = delete;
  TimerWatchdog& operator=(const TimerWatchdog&) = delete;

  void arm() override;
  void cancel() override;

 private:
  void serve();

  const std::chrono::nanoseconds delay_;
  const std::function<void()> expired_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool quitting_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::thread thread_;
};

}  // namespace corvane
