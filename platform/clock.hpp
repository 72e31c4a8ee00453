#pragma once
// Monotonic time for every decision that depends on time (heartbeat age,
// cursor movement, retry hold-off). Tests replace it to check exact instants
// without sleeping.

#include <atomic>
#include <cstdint>
#include <ctime>

namespace corvane::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds since an arbitrary fixed point; never goes backwards and does
  // not advance while the machine is suspended. Callable from any thread.
  virtual std::uint64_t nowNanoseconds() const = 0;
};

// CLOCK_MONOTONIC stops while Linux is suspended, unlike CLOCK_BOOTTIME.
class SystemClock final : public Clock {
 public:
  std::uint64_t nowNanoseconds() const override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
  }
};

inline Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

// A clock that moves only when told to; safe to read from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t start = 1'000'000'000'000ull) : now_(start) {}
  std::uint64_t nowNanoseconds() const override { return now_.load(); }
  void set(std::uint64_t now) { now_.store(now); }
  void advance(std::uint64_t nanoseconds) { now_.fetch_add(nanoseconds); }

 private:
  std::atomic<std::uint64_t> now_;
};

}  // namespace corvane::platform
