#pragma once
// A channel on a simulated desktop with two displays and two screens, for the
// input and safety tests. Every test ends by stopping the channel and checking
// that the local user got the machine back: no tap, no overlay, nothing held.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/sim_agent.hpp"

namespace corvane::testing {

namespace sim = platform::sim;

inline constexpr platform::Rect kFirstBounds{100, 50, 1920, 1080};
inline constexpr platform::Rect kSecondBounds{2020, 50, 1280, 800};

class SafetyFixture : public ::testing::Test {
 public:
  SafetyFixture() {
    // No recovery waits in these tests.
    sim.context.recoveryDelay = std::chrono::milliseconds(0);
    screenCapture.setDisplays({{1, 1920, 1080}, {2, 1280, 800}});
    screenCapture.setDisplayBounds(1, kFirstBounds);
    screenCapture.setDisplayBounds(2, kSecondBounds);
    desktop.setScreens({{kFirstBounds}, {kSecondBounds}});
    // The overlays appear among the shareable windows, as real windows do,
    // unless a test says otherwise.
    desktop.onOverlayCreated = [this](std::uint32_t number) {
      if (overlaysToList > 0) {
        --overlaysToList;
        overlayWindows.push_back({number});
      }
      refreshWindows();
    };
    refreshWindows();
    inputEvents.onLeftPressed = [](const std::string& what) { ADD_FAILURE() << what; };
    channel = newChannel();
  }

  void TearDown() override {
    for (auto& c : channels) c->stop();
    run();
    EXPECT_EQ(inputEvents.liveTaps(), 0) << "a tap outlived its channel";
    EXPECT_EQ(desktop.openOverlays(), 0) << "an overlay outlived its channel";
    EXPECT_TRUE(inputEvents.nothingHeld());
  }

  std::shared_ptr<Capture> newChannel(std::optional<std::string> name = std::nullopt) {
    channels.push_back(std::make_shared<Capture>(std::move(name), context));
    return channels.back();
  }

  // Overlays are listed newest first, after the other windows: the content's
  // order differs from the order the overlays were made in.
  void refreshWindows() {
    auto all = otherWindows;
    all.insert(all.end(), overlayWindows.rbegin(), overlayWindows.rend());
    screenCapture.setWindows(all);
  }

  // Runs the main loop until nothing is ready.
  void run() {
    main.restart();
    main.poll();
  }

  void spawn(asio::awaitable<void> operation) { asio::co_spawn(main, std::move(operation), asio::detached); }

  void startStreaming(bool control = true) { startStreaming(*channel, control); }
  void startStreaming(Capture& c, bool control = true) {
    spawn(c.start(control, false));
    run();
    ASSERT_TRUE(c.capture) << "the channel did not start streaming";
    clearPackets();
  }

  void advanced(Packet command) { advanced(*channel, std::move(command)); }
  void advanced(Capture& c, Packet command) {
    spawn(c.advanced(std::move(command)));
    run();
  }

  // The "advancedResult" packets written so far, in order.
  std::vector<Packet> results() const { return sim.output.packets("advancedResult"); }
  std::vector<Packet> packets() const { return sim.output.packets(); }
  void clearPackets() { sim.output.clear(); }

  // The one reply so far must say `ok` for `id`.
  void expectOneResult(bool ok, const std::string& id = "") {
    auto replies = results();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (Packet{{"type", "advancedResult"}, {"id", id}, {"ok", ok}}));
  }

  // Nothing of the advanced modes is left: no block, no tap, no overlay.
  void expectAllClear(const Capture& c) {
    EXPECT_FALSE(c.blockLocalInput);
    EXPECT_FALSE(c.inputTap);
    EXPECT_FALSE(c.inputSource);
    EXPECT_TRUE(c.privacyWindows.empty());
    EXPECT_EQ(inputEvents.liveTaps(), 0);
    EXPECT_EQ(desktop.shownOverlays(), 0);
    EXPECT_EQ(desktop.openOverlays(), 0);
  }

  SimAgent sim;
  asio::io_context& main = sim.main;
  sim::SimScreenCapture& screenCapture = sim.screenCapture;
  sim::SimInputEvents& inputEvents = sim.inputEvents;
  sim::SimDesktop& desktop = sim.desktop;
  sim::SimPermissions& permissions = sim.permissions;
  AgentContext& context = sim.context;

  // How many of the overlays still to be made appear among the shareable
  // windows.
  int overlaysToList = 1000;
  std::vector<platform::Window> otherWindows{{11}, {12}};
  std::vector<platform::Window> overlayWindows;
  std::vector<std::shared_ptr<Capture>> channels;
  std::shared_ptr<Capture> channel;
};

}  // namespace corvane::testing
