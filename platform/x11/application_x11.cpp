// The application on X: the main loop is the agent's io_context, which also
// serves this process's X connection. There is no task bar entry to hide:
// the agent shows no window of its own outside the privacy overlays.

#include "platform/application.hpp"
#include "platform/linux/backends_linux.hpp"

#include "platform/x11/event_pump_x11.hpp"

#include <asio/executor_work_guard.hpp>

#include <atomic>
#include <optional>

namespace corvane::platform {

namespace {

class X11Application final : public Application {
 public:
  explicit X11Application(asio::io_context& main)
      : main_(main), pump_(main, [](const xcb_generic_event_t&) {}) {}

  void setActivationPolicy(ActivationPolicy /*policy*/) override {}
  asio::io_context& mainLoop() override { return main_; }

  void run() override {
    // Idle is not the end: the loop waits for commands, timers and the
    // server until terminate().
    auto guard = asio::make_work_guard(main_);
    if (!terminated_.load()) main_.run();
  }

  void terminate() override {
    terminated_.store(true);
    main_.stop();
  }

 private:
  asio::io_context& main_;
  x11::EventPump pump_;
  std::atomic<bool> terminated_{false};
};

}  // namespace

std::unique_ptr<Application> x11::makeApplication(asio::io_context& main) {
  return std::make_unique<X11Application>(main);
}

}  // namespace corvane::platform
