#pragma once
// Captured computer audio as the host wants it: interleaved 32-bit float PCM,
// little-endian, every value finite and within -1...1.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/audio_types.hpp"

namespace corvane {

// Largest block converted at once; bounds the work and the packet per block.
inline constexpr std::int64_t kMaxAudioFrames = 32768;

// Converts `frames` frames of `list` (in `format`) to interleaved float PCM of
// exactly frames x channels x 4 bytes. Accepts only packed little-endian
// linear PCM of 32-bit float or 16-bit signed samples, mono or stereo, at
// 8000...192000 Hz, interleaved in one buffer or one buffer per channel, with
// every buffer long enough. Anything else gives no result.
//
// Reads at most frames x sample size x channels per buffer bytes of each
// buffer and nothing beyond the records it was given; changes nothing and
// keeps no reference. Pure; callable from any thread.
std::optional<std::vector<std::uint8_t>> corvaneInterleavedPCM(const platform::AudioBufferList& list,
                                                               const platform::AudioStreamFormat& format,
                                                               std::int64_t frames);

}  // namespace corvane
