#include "agent/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

struct KnownPair {
  const char* plain;
  const char* encoded;
};

TEST(Base64, EncodesAndDecodesTheStandardTestVectors) {
  const KnownPair pairs[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
                             {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.plain);
    EXPECT_EQ(base64Encode(bytesOf(pair.plain)), pair.encoded);
    auto decoded = base64Decode(pair.encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytesOf(pair.plain));
  }
}

TEST(Base64, RoundTripsEveryByteValueAndUsesBothHighCharacters) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  all.push_back(0xFB);
  all.push_back(0xFF);
  const std::string text = base64Encode(all);
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  EXPECT_EQ(base64Decode(text), all);
}

TEST(Base64, AppendingKeepsWhatTheBufferAlreadyHeld) {
  std::string out = "prefix:";
  base64EncodeAppend(bytesOf("foo"), out);
  EXPECT_EQ(out, "prefix:Zm9v");
}

TEST(Base64, RefusesTextThatIsNotStrictlyEncoded) {
  const char* broken[] = {
      "Zm9",        // not whole groups
      "Zm9vY",      // not whole groups
      "Zg",         // padding left out
      "Zm9v Zm9v",  // white space
      "Zm9v\nZm9v", // a line break
      "Zm9v\r\n",   // a line end
      "Zm-v",       // the URL-safe alphabet
      "Zm_v",       // the URL-safe alphabet
      "Zm9v!!!!",   // outside the alphabet
      "Zg==Zm9v",   // padding before the end
      "Z===",       // too much padding
      "====",       // nothing but padding
      "Z=g=",       // padding inside a group
  };
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64Decode(text).has_value());
  }
  EXPECT_FALSE(base64Decode(std::string_view("Zm9v\0AAA", 8)).has_value());
}

}  // namespace
}  // namespace corvane
