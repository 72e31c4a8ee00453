#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gate/core/monotonic_clock.hpp"

namespace corvane {

// Everything the gate knows. A default-constructed value is the empty state: no
// session, no expiry, sequence 0, nothing granted.
struct gate_state {
    std::optional<std::string> session_id;           // 36 bytes whenever present
    std::optional<monotonic_instant> expires_at;     // absent: no session, or no lifetime
    std::uint64_t last_sequence = 0;                 // highest sequence accepted so far
    bool input = false;
    bool clipboard = false;
    bool files = false;
    bool audio = false;
    bool recording = false;

    friend bool operator==(const gate_state&, const gate_state&) = default;
};

// Holds at most one approved remote session and decides, request by request,
// whether it may use a capability. Answers are bare yes/no: a refused caller
// learns nothing about why. Single-threaded; no call blocks or does I/O.
class Gate {
public:
    // Longest lifetime a session may be approved with: three hours.
    static constexpr std::uint64_t max_lifetime_seconds = 10800;
    static constexpr std::size_t session_id_length = 36;

    Gate();                                    // expiry on CLOCK_MONOTONIC
    explicit Gate(monotonic_clock clock);

    // Stores a session when none is held (even an expired one still counts as
    // held until a permit observes the expiry or revoke clears it), the
    // identifier is 36 bytes of hex digits or '-', and the lifetime is at most
    // three hours. A lifetime of 0 means the session never expires.
    bool approve(std::string_view session_id, bool input, bool clipboard, bool files, bool audio,
                 bool recording, std::uint64_t lifetime_seconds);

    // True when the held, unexpired session matches, the sequence is above
    // every one accepted before, and the capability is granted. A matching
    // session with a higher sequence uses the number up even when the
    // capability is refused, so a refused request cannot be replayed either.
    bool permit(std::string_view session_id, std::uint64_t sequence, std::string_view capability);

    // Back to the empty state, whatever was held.
    void revoke();

    const gate_state& state() const { return state_; }

    static bool valid_session_id(std::string_view session_id);

private:
    bool granted(std::string_view capability) const;

    monotonic_clock clock_;
    gate_state state_;
};

}  // namespace corvane
