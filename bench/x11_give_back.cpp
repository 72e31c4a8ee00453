// What handing the keyboard back costs the main loop when remote input ends,
// on a private Xvfb: the injector's restore after remote keys typed (repeat
// turned back on for both keyboards and read back, so the server has applied
// it before the call returns), and the same call with nothing to give back.

#include "platform/x11/injector_x11.hpp"

#include "bench/private_xvfb.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using corvane::platform::x11::Injector;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kKeyA = 0;  // virtual key at the "A" position

corvane::bench::PrivateXvfb& server() {
  static corvane::bench::PrivateXvfb xvfb("1280x1024x24");
  return xvfb;
}

void BM_RestoreAfterRemoteKeys(benchmark::State& state) {
  server();
  Injector input;
  if (!input.usable()) {
    state.SkipWithError("no X server with XTEST");
    return;
  }
  for (auto _ : state) {
    input.key(kKeyA, true);
    input.key(kKeyA, false);
    const auto start = Clock::now();
    input.restoreLocks();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_RestoreAfterRemoteKeys)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_RestoreWithNothingToGiveBack(benchmark::State& state) {
  server();
  Injector input;
  if (!input.usable()) {
    state.SkipWithError("no X server with XTEST");
    return;
  }
  for (auto _ : state) input.restoreLocks();
}
BENCHMARK(BM_RestoreWithNothingToGiveBack)->Unit(benchmark::kMicrosecond);

}  // namespace
