#include "agent/base64.hpp"

#include <gtest/gtest.h>

#include <random>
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

// Three bytes at a time, as the standard describes it: what the vector code
// of the encoder must give, at every length and alignment.
std::string plainBase64(const std::vector<std::uint8_t>& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (n > 1) v |= std::uint32_t{bytes[i + 1]} << 8;
    if (n > 2) v |= bytes[i + 2];
    text += alphabet[v >> 18];
    text += alphabet[(v >> 12) & 63];
    text += n > 1 ? alphabet[(v >> 6) & 63] : '=';
    text += n > 2 ? alphabet[v & 63] : '=';
  }
  return text;
}

TEST(Base64, LongInputsEncodeAsThreeBytesAtATimeWouldAtEveryLengthAndOffset) {
  std::mt19937 random(20261220);
  std::vector<std::uint8_t> pool(70'000);
  for (auto& b : pool) b = static_cast<std::uint8_t>(random());
  // Every value of every field in every position of a vector turn.
  for (std::size_t i = 0; i < 64 * 4; ++i) pool[i] = static_cast<std::uint8_t>(i * 0x41 + (i >> 6) * 0x9d);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 100; ++n) lengths.push_back(n);
  for (std::size_t n : {255u, 256u, 257u, 4095u, 4096u, 65'535u, 65'536u, 65'537u}) lengths.push_back(n);
  for (const std::size_t offset : {0u, 1u, 7u, 31u}) {
    for (const std::size_t length : lengths) {
      SCOPED_TRACE("offset " + std::to_string(offset) + ", length " + std::to_string(length));
      const std::vector<std::uint8_t> bytes(pool.begin() + static_cast<std::ptrdiff_t>(offset),
                                            pool.begin() + static_cast<std::ptrdiff_t>(offset + length));
      const std::string text = base64Encode(bytes);
      ASSERT_EQ(text, plainBase64(bytes));
      ASSERT_EQ(base64Decode(text), bytes);
    }
  }
}

TEST(Base64, AppendingKeepsWhatTheBufferAlreadyHeld) {
  std::string out = "prefix:";
  base64EncodeAppend(bytesOf("foo"), out);
  EXPECT_EQ(out, "prefix:Zm9v");
  // Also behind a prefix of any length, with the vector code writing.
  const std::vector<std::uint8_t> longer(100, 0xA5);
  base64EncodeAppend(longer, out);
  EXPECT_EQ(out, "prefix:Zm9v" + plainBase64(longer));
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
