// A burst of pointer commands through the whole command path: the reader
// splits and parses them on its own thread and posts each to the main loop,
// which dispatches them to the channel. The reader finishes the burst before
// the main loop handles the first command, which shows it never waits for it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "agent/runloop/run_loop.hpp"
#include "tests/support/sim_agent.hpp"

namespace corvane {
namespace {

constexpr int kBurst = 100'000;

std::string pointerBurst() {
  std::string input;
  for (int i = 0; i < kBurst; ++i) {
    input += "{\"type\":\"pointer\",\"action\":\"move\",\"x\":0." + std::to_string(i % 1000) +
             ",\"y\":0.5,\"button\":0}\n";
  }
  return input;
}

void CommandBurst(benchmark::State& state) {
  const std::string input = pointerBurst();
  double readerSeconds = 0;
  double totalSeconds = 0;
  for (auto _ : state) {
    testing::SimAgent agent;
    RunLoop loop(false, agent.context, [](int) {});
    std::size_t at = 0;
    const auto begin = std::chrono::steady_clock::now();
    std::thread reader = loop.startReader([&](char* buffer, std::size_t size) {
      const std::size_t n = std::min(size, input.size() - at);
      std::memcpy(buffer, input.data() + at, n);
      at += n;
      return static_cast<ssize_t>(n);
    });
    reader.join();  // the main loop has not handled a single command yet
    const auto read = std::chrono::steady_clock::now();
    while (agent.application.terminateRequests == 0) agent.main.run_one();
    const auto end = std::chrono::steady_clock::now();
    readerSeconds += std::chrono::duration<double>(read - begin).count();
    totalSeconds += std::chrono::duration<double>(end - begin).count();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
  const double bursts = static_cast<double>(state.iterations());
  state.counters["commands_per_second"] = kBurst * bursts / totalSeconds;
  state.counters["read_parse_post_per_second"] = kBurst * bursts / readerSeconds;
  state.SetItemsProcessed(static_cast<std::int64_t>(kBurst * bursts));
}

BENCHMARK(CommandBurst)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
}  // namespace corvane
