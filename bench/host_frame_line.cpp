// The host's work on one frame line from the agent: find the Base64 text of
// the JPEG and decode it into the binary message for the page. A busy
// full-screen frame is about a megabyte of Base64.

#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "host/core/agent_packet.hpp"

namespace corvane::host {
namespace {

std::string frameLine(std::size_t jpegBytes) {
  const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 random(3);
  std::string line = R"({"jpeg":")";
  for (std::size_t i = 0; i < jpegBytes / 3 * 4; ++i) line += a[random() & 63];
  line += R"(","type":"frame"})";
  return line;
}

void FrameLine(benchmark::State& state) {
  const std::string line = frameLine(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto m = fromAgentLine(line);
    if (!m) {
      state.SkipWithError("not a frame");
      return;
    }
    benchmark::DoNotOptimize(m->payload.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

BENCHMARK(FrameLine)->Arg(30 * 1024)->Arg(666 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::host
