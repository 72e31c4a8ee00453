#pragma once

#include <compare>
#include <cstdint>
#include <functional>

namespace corvane {

// A point on a clock that only moves forward and stands still while the machine
// is suspended, so a session's lifetime counts only time the machine is awake.
struct monotonic_instant {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;  // always in [0, 1e9)

    friend auto operator<=>(const monotonic_instant&, const monotonic_instant&) = default;
};

// The gate asks this for "now". Tests hand in their own so that expiry can be
// checked at exact instants without sleeping.
using monotonic_clock = std::function<monotonic_instant()>;

// CLOCK_MONOTONIC: on Linux it does not advance during suspend.
monotonic_instant system_monotonic_now();

}  // namespace corvane
