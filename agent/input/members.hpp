#pragma once
// Reading command members by their exact JSON type. A member counts only when
// present with the type asked for; nothing is converted or clamped.

#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/protocol.hpp"

namespace corvane {

// A string member, viewed in place (valid while `command` is unchanged).
std::optional<std::string_view> stringMember(const Packet& command, std::string_view key);

// A boolean member; the numbers 0 and 1 are not booleans.
std::optional<bool> boolMember(const Packet& command, std::string_view key);

// An integer member. A number with a fractional part is not an integer; one
// written with a zero fraction (2.0) has the exact value 2 and counts. Values
// outside the signed 64-bit range do not count.
std::optional<std::int64_t> integerMember(const Packet& command, std::string_view key);

// Any number member, integer or not, as its value in 64-bit floating point.
std::optional<double> numberMember(const Packet& command, std::string_view key);

}  // namespace corvane
