#include "platform/sim/input_events_sim.hpp"

namespace corvane::platform {

std::unique_ptr<InputEvents> makeSystemInputEvents(asio::io_context&) { return std::make_unique<sim::SimInputEvents>(); }

}  // namespace corvane::platform
