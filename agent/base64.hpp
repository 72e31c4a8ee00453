#pragma once
// Base64 with the standard alphabet, "=" padding and no line breaks: frames
// and PCM travel in it, in both directions.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Appends the encoding of `bytes` to `out`; callers on a hot path keep `out`
// between calls so that it stops allocating once it has grown.
void base64EncodeAppend(std::span<const std::uint8_t> bytes, std::string& out);
std::string base64Encode(std::span<const std::uint8_t> bytes);

// Strict decoding: the text must be whole four-character groups of the
// alphabet, with "=" only as one or two padding characters at the very end.
// Anything else (white space, line breaks, other characters, missing padding)
// does not decode: the host never sends such text, so it is a broken line,
// not something to repair.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace corvane
