#include "agent/audio/pcm.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace corvane {
namespace {

using namespace platform;

// Output bytes are the machine's floats copied as they are.
static_assert(std::endian::native == std::endian::little, "PCM is written in the machine's byte order");

enum class SampleKind { float32, int16 };

std::optional<SampleKind> sampleKind(std::uint32_t flags) {
  if (flags & kAudioFormatFlagIsFloat) return SampleKind::float32;  // wins over the integer flag
  if (flags & kAudioFormatFlagIsSignedInteger) return SampleKind::int16;
  return std::nullopt;  // unsigned integers
}

template <SampleKind kind>
float readSample(const std::uint8_t* at) {
  if constexpr (kind == SampleKind::float32) {
    float value;
    std::memcpy(&value, at, sizeof value);
    return value;
  }
  std::int16_t value;
  std::memcpy(&value, at, sizeof value);
  return static_cast<float>(value) * (1.0f / 32768.0f);  // a power of two: exact
}

// Written without branches so the loop vectorises: NaN fails every
// comparison, so it is caught by the finiteness test.
float clampSample(float value) {
  const bool finite = std::fabs(value) <= std::numeric_limits<float>::max();
  const float low = value < -1.0f ? -1.0f : value;
  const float clamped = low >= 1.0f ? 1.0f : low;
  return finite ? clamped : 0.0f;
}

// Frame by frame with the sample kind and the channel count fixed at compile
// time, so the loop is free of per-sample decisions.
template <SampleKind kind, std::size_t channels>
void convert(const AudioBufferList& list, bool planar, std::size_t frames, std::uint8_t* out) {
  constexpr std::size_t sampleSize = kind == SampleKind::float32 ? 4 : 2;
  // Planar: channel c is buffer c, one sample per frame. Interleaved: buffer
  // 0 holds frame f's channel c at sample f x channels + c.
  const std::uint8_t* source[channels];
  for (std::size_t c = 0; c < channels; ++c) {
    source[c] = static_cast<const std::uint8_t*>(list.mBuffers[planar ? c : 0].mData) + (planar ? 0 : c) * sampleSize;
  }
  const std::size_t stride = (planar ? 1 : channels) * sampleSize;
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < channels; ++c) {
      const float value = clampSample(readSample<kind>(source[c] + f * stride));
      std::memcpy(out + (f * channels + c) * sizeof(float), &value, sizeof value);
    }
  }
}

template <SampleKind kind>
void convert(const AudioBufferList& list, std::size_t channels, bool planar, std::size_t frames, std::uint8_t* out) {
  if (channels == 1) {
    convert<kind, 1>(list, planar, frames, out);
  } else {
    convert<kind, 2>(list, planar, frames, out);
  }
}

bool formatAccepted(const AudioStreamFormat& format, SampleKind kind, std::int64_t frames) {
  const std::uint32_t flags = format.mFormatFlags;
  if (!(flags & kAudioFormatFlagIsPacked) || (flags & kAudioFormatFlagIsBigEndian)) return false;
  if (format.mFormatID != kAudioFormatLinearPCM) return false;
  if (format.mBitsPerChannel != (kind == SampleKind::float32 ? 32u : 16u)) return false;
  if (format.mChannelsPerFrame != 1 && format.mChannelsPerFrame != 2) return false;
  if (frames < 1 || frames > kMaxAudioFrames) return false;
  // Written so that NaN fails both comparisons.
  return format.mSampleRate >= 8000.0 && format.mSampleRate <= 192000.0 && std::isfinite(format.mSampleRate);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> corvaneInterleavedPCM(const AudioBufferList& list,
                                                               const AudioStreamFormat& format,
                                                               std::int64_t frames) {
  const auto kind = sampleKind(format.mFormatFlags);
  if (!kind || !formatAccepted(format, *kind, frames)) return std::nullopt;

  const std::size_t channels = format.mChannelsPerFrame;
  const bool planar = (format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
  const std::size_t channelsPerBuffer = planar ? 1 : channels;
  if (list.mBuffers.size() != (planar ? channels : 1)) return std::nullopt;

  const std::size_t sampleSize = *kind == SampleKind::float32 ? 4 : 2;
  if (format.mBytesPerFrame != channelsPerBuffer * sampleSize) return std::nullopt;

  const std::size_t frameCount = static_cast<std::size_t>(frames);
  const std::size_t bytesNeeded = frameCount * sampleSize * channelsPerBuffer;
  for (const AudioBuffer& buffer : list.mBuffers) {
    if (buffer.mData == nullptr || buffer.mNumberChannels != channelsPerBuffer ||
        buffer.mDataByteSize < bytesNeeded) {
      return std::nullopt;
    }
  }

  std::vector<std::uint8_t> pcm(frameCount * channels * sizeof(float), 0);
  if (*kind == SampleKind::float32) {
    convert<SampleKind::float32>(list, channels, planar, frameCount, pcm.data());
  } else {
    convert<SampleKind::int16>(list, channels, planar, frameCount, pcm.data());
  }
  return pcm;
}

}  // namespace corvane
