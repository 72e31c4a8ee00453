#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "gate/core/gate.hpp"

namespace corvane {

// Longest request the gate reads, counted after its line ending is removed.
inline constexpr std::size_t max_request_bytes = 256;

inline constexpr std::string_view allow_answer = "allow\n";
inline constexpr std::string_view deny_answer = "deny\n";

// Unsigned decimal with one optional leading '+' and leading zeros allowed;
// nothing for anything else (empty, a sign alone, '-', spaces, other
// characters, a value beyond 64 bits).
std::optional<std::uint64_t> parse_valid_number(std::string_view field);

// The sequence rule: a malformed number reads as 0, and a 0 sequence is never
// accepted. Lifetimes do not use it: 0 there means "no expiry", so a typo
// must not read as 0 (see apply_request).
std::uint64_t parse_number(std::string_view field);

bool valid_utf8(std::string_view bytes);

// Applies one request (line ending already removed, length and encoding
// already checked) to the gate. True means "allow".
bool apply_request(Gate& gate, std::string_view line);

}  // namespace corvane
