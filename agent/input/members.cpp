#include "agent/input/members.hpp"

#include <cmath>

namespace corvane {
namespace {

const Packet* member(const Packet& command, std::string_view key) {
  if (!command.is_object()) return nullptr;
  auto it = command.find(key);
  return it == command.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string_view> stringMember(const Packet& command, std::string_view key) {
  const Packet* value = member(command, key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

std::optional<bool> boolMember(const Packet& command, std::string_view key) {
  const Packet* value = member(command, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::int64_t> integerMember(const Packet& command, std::string_view key) {
  const Packet* value = member(command, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    double d = value->get<double>();
    // 2^63 is the first double above the signed range; -2^63 is inside it.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> numberMember(const Packet& command, std::string_view key) {
  const Packet* value = member(command, key);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

}  // namespace corvane
