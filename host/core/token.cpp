#include "host/core/token.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace corvane::host {

std::string makeToken() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

bool tokenEquals(std::string_view expected, std::string_view given) {
  // Walk the expected length whatever was given, folding every difference
  // (the length's too) into one value, with no early exit.
  std::uint8_t diff = expected.size() == given.size() ? 0 : 1;
  if (expected.empty()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<std::uint8_t>(static_cast<unsigned char>(expected[i]) ^ g);
  }
  volatile std::uint8_t sink = diff;
  return sink == 0;
}

std::optional<std::string_view> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool originMatches(std::string_view origin, std::string_view hostHeader, bool tls) {
  if (hostHeader.empty()) return false;
  std::string_view scheme = tls ? "https://" : "http://";
  return origin.size() == scheme.size() + hostHeader.size() && origin.substr(0, scheme.size()) == scheme &&
         origin.substr(scheme.size()) == hostHeader;
}

}  // namespace corvane::host
