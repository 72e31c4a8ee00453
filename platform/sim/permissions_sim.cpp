#include "platform/sim/permissions_sim.hpp"

namespace corvane::platform {

std::unique_ptr<Permissions> makeSystemPermissions(std::chrono::milliseconds /*longestWait*/) {
  return std::make_unique<sim::SimPermissions>();
}

}  // namespace corvane::platform
