#include "gate/core/monotonic_clock.hpp"

#include <time.h>

namespace corvane {

monotonic_instant system_monotonic_now() {
    timespec now{};
    // Cannot fail for CLOCK_MONOTONIC with a valid pointer.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::int64_t>(now.tv_nsec)};
}

}  // namespace corvane
