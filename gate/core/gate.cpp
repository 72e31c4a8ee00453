#include "gate/core/gate.hpp"

#include <algorithm>
#include <utility>

namespace corvane {

Gate::Gate() : Gate(system_monotonic_now) {}

Gate::Gate(monotonic_clock clock) : clock_(std::move(clock)) {}

bool Gate::valid_session_id(std::string_view session_id) {
    // Only the alphabet and the length are checked, not where the dashes sit:
    // the host may hand us any 36-byte token of this alphabet.
    return session_id.size() == session_id_length &&
           std::all_of(session_id.begin(), session_id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                      c == '-';
           });
}

bool Gate::approve(std::string_view session_id, bool input, bool clipboard, bool files, bool audio,
                   bool recording, std::uint64_t lifetime_seconds) {
    if (state_.session_id) return false;
    if (!valid_session_id(session_id)) return false;
    if (lifetime_seconds > max_lifetime_seconds) return false;

    gate_state next;
    next.session_id.emplace(session_id);
    if (lifetime_seconds > 0) {
        monotonic_instant until = clock_();
        until.seconds += static_cast<std::int64_t>(lifetime_seconds);
        next.expires_at = until;
    }
    next.input = input;
    next.clipboard = clipboard;
    next.files = files;
    next.audio = audio;
    next.recording = recording;
    state_ = std::move(next);
    return true;
}

bool Gate::permit(std::string_view session_id, std::uint64_t sequence, std::string_view capability) {
    // Expiry is checked before anything else, so any request at all, even one
    // naming another session, clears a session whose time is up.
    if (state_.expires_at && clock_() >= *state_.expires_at) {
        revoke();
        return false;
    }
    if (!state_.session_id) return false;
    if (*state_.session_id != session_id) return false;
    if (sequence <= state_.last_sequence) return false;
    state_.last_sequence = sequence;
    return granted(capability);
}

void Gate::revoke() { state_ = gate_state{}; }

bool Gate::granted(std::string_view capability) const {
    if (capability == "input") return state_.input;
    if (capability == "clipboard") return state_.clipboard;
    if (capability == "files") return state_.files;
    if (capability == "audio") return state_.audio;
    if (capability == "recording") return state_.recording;
    // Frames are what the session exists for; they need no grant of their own.
    return capability == "frame";
}

}  // namespace corvane
