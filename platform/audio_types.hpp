#pragma once
// Audio as the screen-capture service hands it over: a stream format and a
// list of buffers, each field named after the CoreAudio record it mirrors so
// that the conversion to packets reads the same on every backend.

#include <cstdint>
#include <vector>

namespace corvane::platform {

inline constexpr std::uint32_t kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'

inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 0x1;
inline constexpr std::uint32_t kAudioFormatFlagIsBigEndian = 0x2;
inline constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 0x4;
inline constexpr std::uint32_t kAudioFormatFlagIsPacked = 0x8;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 0x20;

struct AudioStreamFormat {
  double mSampleRate = 0;
  std::uint32_t mFormatID = 0;
  std::uint32_t mFormatFlags = 0;
  std::uint32_t mBytesPerPacket = 0;
  std::uint32_t mFramesPerPacket = 0;
  std::uint32_t mBytesPerFrame = 0;
  std::uint32_t mChannelsPerFrame = 0;
  std::uint32_t mBitsPerChannel = 0;
  std::uint32_t mReserved = 0;
};

// One buffer of samples. `mData` is borrowed: it lives as long as the sample
// buffer that carries it.
struct AudioBuffer {
  std::uint32_t mNumberChannels = 0;
  std::uint32_t mDataByteSize = 0;
  const void* mData = nullptr;
};

struct AudioBufferList {
  std::vector<AudioBuffer> mBuffers;
};

}  // namespace corvane::platform
