// Arbitrary stream formats and buffer lists through the PCM conversion. Every
// buffer is allocated to exactly its declared size, so AddressSanitizer
// catches any read past what a record promises.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "agent/audio/pcm.hpp"
#include "fuzz/fuzz_input.hpp"

namespace {

using namespace corvane::platform;

using Input = corvane::fuzz::FuzzInput;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t shape = in.take<std::uint8_t>();

  // Half the inputs start from a plausible format and perturb it, so that the
  // fuzzer reaches the sample loop and not only the first refusal.
  AudioStreamFormat format;
  std::int64_t frames;
  if (shape & 1) {
    const bool isFloat = shape & 2;
    const bool planar = shape & 4;
    const std::uint32_t channels = (shape & 8) ? 2 : 1;
    const std::uint32_t sampleSize = isFloat ? 4 : 2;
    format.mSampleRate = (shape & 16) ? 48000.0 : 8000.0 + in.take<std::uint16_t>() * 3.0;
    format.mFormatID = kAudioFormatLinearPCM;
    format.mFormatFlags = (isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) |
                         kAudioFormatFlagIsPacked | (planar ? kAudioFormatFlagIsNonInterleaved : 0);
    format.mFormatFlags ^= (shape & 32) ? in.take<std::uint8_t>() : 0;
    format.mChannelsPerFrame = channels;
    format.mBitsPerChannel = sampleSize * 8;
    format.mBytesPerFrame = sampleSize * (planar ? 1 : channels);
    frames = in.take<std::uint16_t>() % 40000;
  } else {
    format.mSampleRate = in.take<double>();
    format.mFormatID = in.take<std::uint32_t>();
    format.mFormatFlags = in.take<std::uint32_t>();
    format.mBytesPerFrame = in.take<std::uint32_t>();
    format.mChannelsPerFrame = in.take<std::uint32_t>();
    format.mBitsPerChannel = in.take<std::uint32_t>();
    frames = in.take<std::int64_t>();
  }

  const std::size_t bufferCount = in.take<std::uint8_t>() % 5;
  std::vector<std::unique_ptr<std::uint8_t[]>> memory;
  std::vector<AudioBuffer> buffers(bufferCount);
  for (auto& buffer : buffers) {
    const std::uint8_t traits = in.take<std::uint8_t>();
    buffer.mNumberChannels = traits & 3;
    // Sizes near what the frames need are the interesting ones.
    const std::uint32_t wanted = static_cast<std::uint32_t>(std::max<std::int64_t>(frames, 0)) *
                                 std::max<std::uint32_t>(format.mBytesPerFrame, 1);
    const std::uint32_t jitter = in.take<std::uint8_t>();
    buffer.mDataByteSize = (traits & 4) ? in.take<std::uint16_t>() : (traits & 8) ? wanted - jitter % 4 : wanted;
    if (buffer.mDataByteSize > (1u << 20)) buffer.mDataByteSize = 1u << 20;
    if (traits & 16) continue;  // null data
    memory.emplace_back(new std::uint8_t[buffer.mDataByteSize]);
    const std::size_t fill = std::min<std::size_t>(buffer.mDataByteSize, in.left());
    std::memcpy(memory.back().get(), in.data(), fill);
    in.skip(fill);
    std::memset(memory.back().get() + fill, 0x7F, buffer.mDataByteSize - fill);
    buffer.mData = memory.back().get();
  }

  const auto pcm = corvane::corvaneInterleavedPCM(AudioBufferList{buffers}, format, frames);
  if (!pcm) return 0;
  if (pcm->size() != static_cast<std::size_t>(frames) * format.mChannelsPerFrame * 4) std::abort();
  for (std::size_t i = 0; i < pcm->size(); i += 4) {
    float value;
    std::memcpy(&value, pcm->data() + i, 4);
    if (!std::isfinite(value) || value < -1.0f || value > 1.0f) std::abort();
  }
  return 0;
}
