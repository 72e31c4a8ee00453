#pragma once
#include <atomic>
#include <optional>

#include <asio/executor_work_guard.hpp>

#include "platform/application.hpp"

namespace corvane::platform::sim {

// The simulated application records what the agent asked of it. By default a
// terminate() is only counted, so a test can go on driving the loop itself
// (poll, run_for) and check what happened after the request; with
// `stopsLoop` it ends run() as the real application does, for the test build
// of the agent binary.
class SimApplication final : public Application {
 public:
  explicit SimApplication(asio::io_context& main, bool stopsLoop = false) : main_(main), stopsLoop_(stopsLoop) {}

  void setActivationPolicy(ActivationPolicy policy) override { activationPolicy = policy; }
  asio::io_context& mainLoop() override { return main_; }
  void run() override;
  void terminate() override;

  // Last policy set; none until the agent sets one.
  std::optional<ActivationPolicy> activationPolicy;
  // How often terminate() was asked for, from any thread.
  std::atomic<int> terminateRequests{0};

 private:
  asio::io_context& main_;
  const bool stopsLoop_;
};

}  // namespace corvane::platform::sim
