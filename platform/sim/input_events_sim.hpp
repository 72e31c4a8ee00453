#pragma once
// Scripted input events for tests.

#include "platform/input_events.hpp"

namespace corvane::platform::sim {

class SimInputEvents final : public InputEvents {};

}  // namespace corvane::platform::sim
