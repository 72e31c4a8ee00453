// Received audio on its way in: one "pcm" line of the largest chunk (16384
// bytes, 85 ms of audio) through JSON parsing, strict Base64 decoding and the
// player's single copy into a queue buffer. One line arrives every 85 ms; the
// budget is a small fraction of that.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/audio/exclusive_mode.hpp"
#include "agent/base64.hpp"
#include "platform/sim/audio_output_sim.hpp"

namespace {

using namespace corvane;

class QuietWatchdog final : public Watchdog {
 public:
  void arm() override {}
  void cancel() override {}
};

std::string pcmLine(std::size_t bytes) {
  std::vector<std::uint8_t> chunk(bytes);
  for (std::size_t i = 0; i < bytes; ++i) chunk[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return R"({"type":"pcm","data":")" + base64Encode(chunk) + R"("})";
}

void BM_PcmLineToQueue(benchmark::State& state) {
  platform::sim::SimAudioOutput output;
  ExclusiveAudio player(output);
  if (!player.open()) {
    state.SkipWithError("the simulated device did not open");
    return;
  }
  QuietWatchdog watchdog;
  const std::string line = pcmLine(static_cast<std::size_t>(state.range(0)));
  int queued = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(handleExclusiveAudioLine(line, player, watchdog));
    if (++queued == ExclusiveAudio::kMaxPending) {
      state.PauseTiming();
      output.completePlayback(ExclusiveAudio::kMaxPending);
      queued = 0;
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PcmLineToQueue)->Arg(4)->Arg(3840)->Arg(16384);

void BM_StrictBase64Decode(benchmark::State& state) {
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(state.range(0)), 0x5A);
  const std::string text = base64Encode(chunk);
  for (auto _ : state) benchmark::DoNotOptimize(base64Decode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StrictBase64Decode)->Arg(16384);

}  // namespace
