#pragma once
// The secret that lets a browser in. It travels in the URL the host prints,
// so anyone who can read that line (and only they) can view the desktop.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::host {

// 128 bits from the kernel's random source, as 32 lowercase hex digits.
// Empty when the kernel gives no randomness: the host must not start then.
std::string makeToken();

// Compares in time that depends only on the length of `expected`, so a
// guesser learns nothing from how quickly a wrong token is refused.
bool tokenEquals(std::string_view expected, std::string_view given);

// The value of `name` in a URL query ("a=1&token=..."), without decoding:
// tokens are plain hex, so an encoded one is simply wrong.
std::optional<std::string_view> queryValue(std::string_view query, std::string_view name);

// True when a WebSocket's Origin names the page this host served: the same
// scheme and the same host:port the browser used to reach us.
bool originMatches(std::string_view origin, std::string_view hostHeader, bool tls);

}  // namespace corvane::host
