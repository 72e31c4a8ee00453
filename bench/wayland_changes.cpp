// What finding the changed part of a screen-cast buffer costs at 1280x720:
// a redraw that changed nothing (the compositor sends whole buffers for
// pointer moves and repaints of the same picture), one that changed a
// cursor-sized patch, and one that changed everything; and the unchanged
// redraw once more with the cache emptied first, as the stream meets it: the
// last buffer was last touched a frame period ago.

#include "platform/wayland/frame_changes_wayland.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int kWidth = 1280, kHeight = 720;

std::vector<std::uint8_t> screen(std::uint8_t seed) {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(kWidth) * kHeight * 4);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return p;
}

void BM_AbsorbUnchanged(benchmark::State& state) {
  corvane::platform::wayland::FrameChanges changes;
  auto a = screen(1);
  changes.absorb(a.data(), kWidth, kHeight, kWidth * 4);
  for (auto _ : state) benchmark::DoNotOptimize(changes.absorb(a.data(), kWidth, kHeight, kWidth * 4));
}
BENCHMARK(BM_AbsorbUnchanged);

void BM_AbsorbUnchangedFromMemory(benchmark::State& state) {
  corvane::platform::wayland::FrameChanges changes;
  auto a = screen(1);
  changes.absorb(a.data(), kWidth, kHeight, kWidth * 4);
  std::vector<std::uint8_t> other(std::size_t{64} << 20, 1);  // more than the last-level cache
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < other.size(); i += 64) other[i] = static_cast<std::uint8_t>(other[i] + 1);
    benchmark::ClobberMemory();
    state.ResumeTiming();
    benchmark::DoNotOptimize(changes.absorb(a.data(), kWidth, kHeight, kWidth * 4));
  }
}
BENCHMARK(BM_AbsorbUnchangedFromMemory);

void BM_AbsorbCursorPatch(benchmark::State& state) {
  corvane::platform::wayland::FrameChanges changes;
  auto a = screen(1), b = a;
  for (int y = 300; y < 324; ++y) {
    for (int x = 600; x < 624; ++x) b[(static_cast<std::size_t>(y) * kWidth + x) * 4] ^= 0xff;
  }
  bool flip = false;
  for (auto _ : state) {
    const auto& next = flip ? a : b;
    flip = !flip;
    benchmark::DoNotOptimize(changes.absorb(next.data(), kWidth, kHeight, kWidth * 4));
  }
}
BENCHMARK(BM_AbsorbCursorPatch);

void BM_AbsorbEverythingChanged(benchmark::State& state) {
  corvane::platform::wayland::FrameChanges changes;
  auto a = screen(1), b = screen(2);
  bool flip = false;
  for (auto _ : state) {
    const auto& next = flip ? a : b;
    flip = !flip;
    benchmark::DoNotOptimize(changes.absorb(next.data(), kWidth, kHeight, kWidth * 4));
  }
}
BENCHMARK(BM_AbsorbEverythingChanged);

}  // namespace
