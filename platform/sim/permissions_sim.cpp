#include "platform/sim/permissions_sim.hpp"

namespace corvane::platform {

std::unique_ptr<Permissions> makeSystemPermissions() { return std::make_unique<sim::SimPermissions>(); }

}  // namespace corvane::platform
