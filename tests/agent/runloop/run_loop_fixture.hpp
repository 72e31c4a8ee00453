#pragma once
// A run loop over the sim agent: commands go straight to the dispatcher, the
// checks are called by hand, time is the agent's ManualClock, and an exit is
// only recorded.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/runloop/run_loop.hpp"
#include "tests/support/sim_agent.hpp"

namespace corvane {

// Two UUIDs, and the first again in upper case.
inline constexpr const char* kChannelA = "0b7a59a1-3c2d-4e5f-8a9b-0c1d2e3f4a5b";
inline constexpr const char* kChannelAUpper = "0B7A59A1-3C2D-4E5F-8A9B-0C1D2E3F4A5B";
inline constexpr const char* kChannelB = "f47ac10b-58cc-4372-a567-0e02b2c3d479";

// The n-th of many distinct channel names.
inline std::string channelNumber(int n) {
  char name[37];
  std::snprintf(name, sizeof name, "00000000-0000-4000-8000-%012d", n);
  return name;
}

class RunLoopTest : public ::testing::Test {
 protected:
  // Lets the teardowns the test began finish, so that no channel is left for
  // the main loop's destructor to release after the worker pool is gone.
  void TearDown() override {
    loop.reset();
    for (int round = 0; round < 1000; ++round) {
      agent.main.restart();
      if (agent.main.poll() == 0) break;
    }
  }

  void makeLoop(bool multi) {
    loop.emplace(multi, agent.context, [this](int status) { exits.push_back(status); });
  }

  // Hands one command line to the dispatcher, then lets the tasks it started
  // take their first steps.
  void send(const Packet& command) {
    loop->dispatch(command);
    agent.runReady();
  }
  void sendTo(const std::string& channel, Packet command) {
    command["channel"] = channel;
    send(command);
  }

  std::shared_ptr<Capture> channel(const std::string& name) {
    auto found = loop->captures.find(name);
    return found == loop->captures.end() ? nullptr : found->second;
  }

  // Starts a named channel and waits until its stream runs.
  std::shared_ptr<Capture> startStreaming(const std::string& name) {
    const int before = agent.screenCapture.calls(platform::sim::Call::startCapture);
    sendTo(name, {{"type", "start"}});
    auto started = channel(name);
    EXPECT_TRUE(started);
    EXPECT_TRUE(agent.runUntil([&] {
      return agent.screenCapture.calls(platform::sim::Call::startCapture) > before && !started->switching;
    }));
    return started;
  }

  std::size_t count(const std::string& type) { return agent.output.packets(type).size(); }

  testing::SimAgent agent;
  std::optional<RunLoop> loop;
  std::vector<int> exits;
};

}  // namespace corvane
