#pragma once
// The bulk of a Base64 encoding in vector code, where the processor has it.
// Frames leave the agent as Base64 text: at 20 frames a second of a few
// hundred kilobytes each, a byte-at-a-time encoder costs a fifth of a
// millisecond per frame, as much as re-encoding a line of typed text.

#include <cstddef>
#include <cstdint>

namespace corvane::platform::simd {

// Encodes the leading whole groups of `in` that the vector code takes into
// `out`, with the standard alphabet, four characters per three bytes, and
// returns how many bytes of `in` it encoded: a multiple of 3, possibly 0
// (a processor without the instructions, or an input too short). The caller
// encodes the rest. `out` must have room for 4/3 of `size`.
std::size_t base64EncodeBlocks(const std::uint8_t* in, std::size_t size, char* out);

}  // namespace corvane::platform::simd
