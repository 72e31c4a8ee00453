// What the machine itself charges for handing a message from one process to
// the next after a pause: a byte goes round a ring of processes joined by
// pipes, each asleep in a read since the last one, as the processes of a
// remote click are (browser, host, gate, host, agent, X server, client: seven
// wake-ups between a click in the page and the event at the window). The
// figure is the floor under the click's latency on this machine, beside the
// click's own in the glass-to-glass benchmark.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A ring of `wakeups` processes: this one and wakeups - 1 relays.
class Ring {
 public:
  explicit Ring(int wakeups) {
    std::vector<int> reads, writes;
    for (int i = 0; i < wakeups; ++i) {
      int p[2];
      if (::pipe(p) != 0) return;
      reads.push_back(p[0]);
      writes.push_back(p[1]);
    }
    // Relay i reads pipe i and writes pipe i + 1; the last pipe comes back.
    for (int i = 0; i + 1 < wakeups; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        char c;
        while (::read(reads[i], &c, 1) == 1) {
          if (::write(writes[i + 1], &c, 1) != 1) break;
        }
        ::_exit(0);
      }
      relays_.push_back(pid);
    }
    out_ = writes[0];
    in_ = reads[wakeups - 1];
    ok_ = true;
  }
  ~Ring() {
    for (pid_t pid : relays_) ::kill(pid, SIGKILL);
    for (pid_t pid : relays_) ::waitpid(pid, nullptr, 0);
  }
  bool ok() const { return ok_; }
  bool roundTrip() {
    char c = 'x';
    return ::write(out_, &c, 1) == 1 && ::read(in_, &c, 1) == 1;
  }

 private:
  std::vector<pid_t> relays_;
  int out_ = -1, in_ = -1;
  bool ok_ = false;
};

// state.range(0): wake-ups in the ring; state.range(1): the pause before each
// message, in milliseconds (a person clicks tens of milliseconds apart).
void BM_WakeChain(benchmark::State& state) {
  Ring ring(static_cast<int>(state.range(0)));
  if (!ring.ok()) {
    state.SkipWithError("no pipes");
    return;
  }
  std::vector<double> microseconds;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(state.range(1)));
    const auto start = Clock::now();
    if (!ring.roundTrip()) {
      state.SkipWithError("the ring broke");
      return;
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    microseconds.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  std::sort(microseconds.begin(), microseconds.end());
  const auto at = [&](double q) { return microseconds[static_cast<std::size_t>(q * (microseconds.size() - 1))]; };
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["p50_us_per_wakeup"] = at(0.5) / static_cast<double>(state.range(0));
}
BENCHMARK(BM_WakeChain)
    ->Args({2, 30})
    ->Args({7, 0})
    ->Args({7, 30})
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
