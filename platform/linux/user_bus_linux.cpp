#include "platform/linux/user_bus_linux.hpp"

#include <cstdint>

namespace corvane::platform::linux_desktop {

sd_bus* openUserBus(std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return nullptr;
  const auto micros = [](Clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  };
  sd_bus_set_method_call_timeout(bus, micros(bound));
  const auto deadline = Clock::now() + bound;
  for (;;) {
    int r;
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0 || sd_bus_is_open(bus) <= 0) break;
    if (sd_bus_is_ready(bus) > 0) return bus;
    const auto now = Clock::now();
    if (now >= deadline) break;
    if (sd_bus_wait(bus, micros(deadline - now)) < 0) break;
  }
  // Closed, not flushed: nothing of ours is worth waiting for on a silent bus.
  sd_bus_close_unref(bus);
  return nullptr;
}

}  // namespace corvane::platform::linux_desktop
