// Arbitrary bytes on the agent's standard input: the command reader splits
// and parses them (cut into reads at fuzzer-chosen places), and the
// dispatcher applies every command to a multi-capture channel table on the
// sim desktop. Nothing may crash or hang, reading must end exactly once, only
// JSON objects may come out of the reader, and the table must keep its rules.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "agent/runloop/channel_name.hpp"
#include "agent/runloop/run_loop.hpp"
#include "tests/support/sim_agent.hpp"

namespace {

using namespace corvane;

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read size, so lines straddle reads in every way.
  const std::size_t step = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  testing::SimAgent agent;
  agent.useTwoDisplays();
  std::vector<Packet> commands;
  int ends = 0;
  {
    RunLoop loop(true, agent.context, [](int) { std::abort(); });
    std::size_t at = 0;
    readCommands(
        [&](char* buffer, std::size_t room) -> ssize_t {
          const std::size_t n = std::min({room, step, input.size() - at});
          std::memcpy(buffer, input.data() + at, n);
          at += n;
          return static_cast<ssize_t>(n);
        },
        {[&](Packet command) {
           check(ends == 0);
           check(command.is_object());
           commands.push_back(std::move(command));
         },
         [&] { ++ends; }});
    check(ends == 1);

    for (const Packet& command : commands) {
      loop.dispatch(command);
      agent.runReady();
      check(loop.captures.size() <= kMaxChannels);
      for (const auto& [name, channel] : loop.captures) {
        check(isChannelName(name));
        check(channel->channel == name);
      }
    }
    loop.checkHeartbeats();
    loop.screenParametersChanged();
    loop.endOfInput();
    check(loop.captures.empty());
  }
  // Let the stops finish before the sim desktop goes away.
  for (int round = 0; round < 1000; ++round) {
    agent.main.restart();
    if (agent.main.poll() == 0) break;
  }
  return 0;
}
