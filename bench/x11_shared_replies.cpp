// Round trips of threads that share one X connection, as the frames queues
// of several channels do, on a private Xvfb: how long each question takes
// while 1, 2 or 4 threads ask at once, p50 and p99. A thread whose reply
// another one read off the socket must be woken at once, not when a poll
// slice ends.

#include "platform/x11/connection_x11.hpp"

#include "bench/private_xvfb.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using corvane::platform::x11::Connection;
using Clock = std::chrono::steady_clock;

corvane::bench::PrivateXvfb& server() {
  static corvane::bench::PrivateXvfb xvfb("1280x1024x24");
  return xvfb;
}

void BM_SharedConnectionRoundTrip(benchmark::State& state) {
  server();
  Connection conn;
  if (!conn.ok()) return state.SkipWithError("no X server");
  const int threads = static_cast<int>(state.range(0));
  constexpr int kQuestions = 2000;
  std::vector<double> micros;
  std::mutex mutex;
  for (auto _ : state) {
    std::vector<std::thread> askers;
    for (int t = 0; t < threads; ++t) {
      askers.emplace_back([&] {
        std::vector<double> mine;
        mine.reserve(kQuestions);
        for (int i = 0; i < kQuestions; ++i) {
          const auto asked = Clock::now();
          if (!conn.reply<xcb_query_pointer_reply_t>(xcb_query_pointer(conn.get(), conn.root()))) return;
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - asked).count());
        }
        std::lock_guard lock(mutex);
        micros.insert(micros.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : askers) t.join();
  }
  if (micros.empty()) return state.SkipWithError("no answers");
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p90_us"] = micros[micros.size() * 9 / 10];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["samples"] = static_cast<double>(micros.size());
}
BENCHMARK(BM_SharedConnectionRoundTrip)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
