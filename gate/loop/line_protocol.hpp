#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gate/core/gate.hpp"

namespace corvane {

// Longest request the gate reads, counted after its line ending is removed.
inline constexpr std::size_t max_request_bytes = 256;

inline constexpr std::string_view allow_answer = "allow\n";
inline constexpr std::string_view deny_answer = "deny\n";

// Unsigned decimal with one optional leading '+'. Anything else, overflow
// included, reads as 0: a 0 sequence is never accepted and a 0 lifetime means
// "no expiry", which is what the host relies on for malformed numbers.
std::uint64_t parse_number(std::string_view field);

bool valid_utf8(std::string_view bytes);

// Applies one request (line ending already removed, length and encoding
// already checked) to the gate. True means "allow".
bool apply_request(Gate& gate, std::string_view line);

}  // namespace corvane
