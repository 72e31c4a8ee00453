// The host's door: the token in its URL and the Origin a WebSocket brings.

#include "host/core/token.hpp"

#include <gtest/gtest.h>

#include <set>

namespace corvane::host {
namespace {

TEST(HostToken, IsThirtyTwoHexDigitsAndNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string t = makeToken();
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    EXPECT_TRUE(seen.insert(t).second) << "repeated " << t;
  }
}

TEST(HostToken, OnlyTheExactTokenMatches) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string given;
    bool match;
  } cases[] = {
      {token, true},
      {"0123456789abcdef0123456789abcdee", false},  // last digit
      {"1123456789abcdef0123456789abcdef", false},  // first digit
      {token.substr(0, 31), false},                 // a prefix
      {token + "0", false},                         // longer
      {"", false},
      {"0123456789ABCDEF0123456789ABCDEF", false},  // other case
      {std::string(token).replace(5, 1, std::string(1, '\0')), false},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenEquals(token, c.given), c.match) << c.given;
  // An empty expected token (a host without randomness) lets nobody in.
  EXPECT_FALSE(tokenEquals("", ""));
}

TEST(HostToken, IsFoundInTheQuery) {
  struct Case {
    std::string query;
    std::optional<std::string> token;
  } cases[] = {
      {"token=abc", "abc"},
      {"a=1&token=abc&b=2", "abc"},
      {"tokenx=abc", std::nullopt},
      {"xtoken=abc&token=def", "def"},
      {"token", ""},
      {"", std::nullopt},
      {"a=1&b=2", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = queryValue(c.query, "token");
    ASSERT_EQ(got.has_value(), c.token.has_value()) << c.query;
    if (got) {
      EXPECT_EQ(*got, *c.token) << c.query;
    }
  }
}

TEST(HostOrigin, OnlyThePageOfThisHostMayOpenTheSocket) {
  struct Case {
    std::string origin, host;
    bool tls, ok;
  } cases[] = {
      {"http://127.0.0.1:8787", "127.0.0.1:8787", false, true},
      {"https://desk.example:8443", "desk.example:8443", true, true},
      {"http://127.0.0.1:8787", "127.0.0.1:8787", true, false},   // scheme must match
      {"https://127.0.0.1:8787", "127.0.0.1:8787", false, false},
      {"http://127.0.0.1:8788", "127.0.0.1:8787", false, false},  // other port
      {"http://evil.example", "127.0.0.1:8787", false, false},
      {"http://127.0.0.1:8787.evil.example", "127.0.0.1:8787", false, false},
      {"null", "127.0.0.1:8787", false, false},
      {"", "127.0.0.1:8787", false, false},                        // no Origin: not a browser page of ours
      {"http://", "", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(originMatches(c.origin, c.host, c.tls), c.ok) << c.origin << " vs " << c.host;
}

}  // namespace
}  // namespace corvane::host
