#include "platform/sim/application_sim.hpp"

namespace corvane::platform {

std::unique_ptr<Application> makeSystemApplication(asio::io_context& main) {
  return std::make_unique<sim::SimApplication>(main, /*stopsLoop=*/true);
}

namespace sim {

void SimApplication::run() {
  // An idle loop (no timer, no pending post) must not end the application.
  auto keepRunning = asio::make_work_guard(main_);
  main_.run();
}

void SimApplication::terminate() {
  terminateRequests.fetch_add(1);
  if (stopsLoop_) main_.stop();
}

}  // namespace sim
}  // namespace corvane::platform
