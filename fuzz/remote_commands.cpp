// Arbitrary host command lines through a streaming, controlled channel: as
// remote input and as "advanced" commands. None may crash, and none may leave
// the local user locked out: after every command the tap is there exactly
// while a mode is on, and blocking is never on without it.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tests/support/sim_agent.hpp"

namespace {

using namespace corvane;

struct World {
  World() {
    agent.useTwoDisplays();
    agent.desktop.setScreens({{{0, 0, 1512, 982}}, {{1512, 0, 1920, 1080}}});
    // Overlays are listed among the shareable windows as they are made.
    agent.desktop.onOverlayCreated = [this](std::uint32_t number) {
      windows.push_back({number});
      agent.screenCapture.setWindows(windows);
    };
    if (!agent.startSession(channel, /*control=*/true)) std::abort();
  }
  testing::SimAgent agent;
  std::vector<platform::Window> windows;
  std::shared_ptr<Capture> channel = agent.makeChannel();
};

void check(bool rule) {
  if (!rule) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World;  // one channel for the whole run, like a session
  Packet command = Packet::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (!command.is_object()) return 0;

  Capture& channel = *world->channel;
  channel.input(command);
  if (command.value("type", Packet()) == "advanced") {
    asio::co_spawn(world->agent.main, channel.advanced(command), asio::detached);
  }
  world->agent.runReady();

  const bool modeOn = channel.blockLocalInput || !channel.privacyWindows.empty();
  check(modeOn == static_cast<bool>(channel.inputTap));
  check(static_cast<bool>(channel.inputTap) == static_cast<bool>(channel.inputSource));
  check(world->agent.inputEvents.liveTaps() == (channel.inputTap ? 1 : 0));
  check(world->agent.desktop.openOverlays() == static_cast<int>(channel.privacyWindows.size()));
  check(channel.heldKeys.size() <= 99 && channel.heldButtons.size() <= 3);

  // Keep the recordings bounded over a long run.
  world->agent.inputEvents.clearRecords();
  world->agent.output.clear();
  return 0;
}
