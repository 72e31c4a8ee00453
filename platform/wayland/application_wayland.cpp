// The application on a Wayland session: the main loop is the agent's
// io_context. The agent shows no window there (overlays cannot be made), so
// nothing connects to the compositor's display for it.

#include "platform/application.hpp"
#include "platform/linux/backends_linux.hpp"

#include <asio/executor_work_guard.hpp>

#include <atomic>

namespace corvane::platform {

namespace {

class WaylandApplication final : public Application {
 public:
  explicit WaylandApplication(asio::io_context& main) : main_(main) {}

  void setActivationPolicy(ActivationPolicy /*policy*/) override {}
  asio::io_context& mainLoop() override { return main_; }

  void run() override {
    auto guard = asio::make_work_guard(main_);
    if (!terminated_.load()) main_.run();
  }

  void terminate() override {
    terminated_.store(true);
    main_.stop();
  }

 private:
  asio::io_context& main_;
  std::atomic<bool> terminated_{false};
};

}  // namespace

std::unique_ptr<Application> wayland::makeApplication(asio::io_context& main) {
  return std::make_unique<WaylandApplication>(main);
}

}  // namespace corvane::platform
