// The per-event costs on the two hot paths of remote control: reading a
// remote pointer command (every remote mouse move) and the tap's decision on
// a local event (every local key, click and move while a mode is on).

#include <benchmark/benchmark.h>

#include <set>

#include "agent/input/key_table.hpp"
#include "agent/input/remote_input.hpp"
#include "agent/safety/tap_rules.hpp"

namespace corvane {
namespace {

void BM_ReadPointerMove(benchmark::State& state) {
  const Packet command =
      Packet::parse(R"({"type":"pointer","action":"move","x":0.4321,"y":0.8765,"button":0})");
  const KeyTable& keys = keyNameTable();
  std::set<int> held{0};
  for (auto _ : state) {
    InputCommand parsed = readInputCommand(command, keys);
    const auto& pointer = std::get<PointerCommand>(parsed);
    auto at = mapPointer(pointer.x, pointer.y, 0, 0, 2560, 1440);
    benchmark::DoNotOptimize(at);
    benchmark::DoNotOptimize(pointerEventType(pointer.action, pointer.button, held));
  }
}
BENCHMARK(BM_ReadPointerMove);

void BM_ReadKeyDown(benchmark::State& state) {
  const Packet command = Packet::parse(R"({"type":"key","code":"NumpadMultiply","action":"down"})");
  const KeyTable& keys = keyNameTable();
  for (auto _ : state) benchmark::DoNotOptimize(readInputCommand(command, keys));
}
BENCHMARK(BM_ReadKeyDown);

void BM_TapDecisionOnLocalMove(benchmark::State& state) {
  platform::InputEvent event;
  event.type = platform::EventType::MouseMoved;
  event.location = {300, 200};
  bool blocking = state.range(0) != 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(decideTapEvent(event.type, event, blocking, remoteEventTag));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TapDecisionOnLocalMove)->Arg(0)->Arg(1);

}  // namespace
}  // namespace corvane
