#pragma once
// Plain records for captured computer audio: the stream format of a block of
// samples and the list of buffers that holds them, plus the sample buffer a
// display stream delivers them in. Field meanings and flag values are the
// platform audio system's own, so a backend copies them across unchanged.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace corvane::platform {

// Four-character code 'lpcm': linear PCM.
inline constexpr std::uint32_t kAudioFormatLinearPCM = 0x6C70636D;

// Format flags. Bits not named here carry no meaning for the agent.
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 0x1;
inline constexpr std::uint32_t kAudioFormatFlagIsBigEndian = 0x2;
inline constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 0x4;
inline constexpr std::uint32_t kAudioFormatFlagIsPacked = 0x8;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 0x20;

struct AudioStreamFormat {
  double sampleRate = 0;  // frames per second
  std::uint32_t formatId = 0;
  std::uint32_t formatFlags = 0;
  std::uint32_t bytesPerPacket = 0;
  std::uint32_t framesPerPacket = 0;
  std::uint32_t bytesPerFrame = 0;  // of one buffer: one channel when non-interleaved
  std::uint32_t channelsPerFrame = 0;
  std::uint32_t bitsPerChannel = 0;
};

// One buffer of samples: all channels interleaved, or a single channel of a
// non-interleaved format. `data` is owned by whoever filled the record and
// holds at least `dataByteSize` bytes when it is not null.
struct AudioBuffer {
  std::uint32_t numberChannels = 0;
  std::uint32_t dataByteSize = 0;
  const void* data = nullptr;
};

// The buffers of one block, in channel order. A view: it owns nothing.
struct AudioBufferList {
  std::span<const AudioBuffer> buffers;
};

// The memory form of a buffer list, as sample buffers write it out: a 32-bit
// count, padding to 8 bytes, then `count` AudioBuffer records back to back.
// A list of one buffer takes 24 bytes.
inline constexpr std::size_t kAudioBufferListHeaderBytes = 8;
inline constexpr std::size_t audioBufferListBytes(std::size_t buffers) {
  return kAudioBufferListHeaderBytes + buffers * sizeof(AudioBuffer);
}
static_assert(sizeof(AudioBuffer) == 16 && audioBufferListBytes(1) == 24);

// Keeps the sample memory that a filled buffer list points into alive; the
// memory is given back when the holder is destroyed.
class AudioBlockHolder {
 public:
  virtual ~AudioBlockHolder() = default;
};

// One block of captured audio as the display stream delivers it. Called on the
// channel's audio queue only; the object stays valid for the duration of the
// call it was handed to, and nothing may keep it afterwards.
class AudioSampleBuffer {
 public:
  virtual ~AudioSampleBuffer() = default;

  // False for a buffer the platform marks as unusable; nothing else is asked then.
  virtual bool isValid() const = 0;
  // The samples' stream format, or none when the buffer has no audio format.
  virtual std::optional<AudioStreamFormat> streamFormat() const = 0;
  // Frames held (one sample of every channel each); 0 for an empty buffer.
  virtual std::int64_t sampleCount() const = 0;

  // Status 0 and the number of bytes the memory form of this buffer's list
  // needs, or another status and `size` untouched.
  virtual int bufferListSizeNeeded(std::size_t& size) const = 0;
  // Writes the memory form of the list into `memory` (`size` bytes, 16-byte
  // aligned) and hands over the holder of the samples the list points to.
  // Status 0 on success. On any status `block` may have been set and must be
  // released by the caller; on failure the memory is not to be read.
  virtual int copyBufferList(void* memory, std::size_t size, std::unique_ptr<AudioBlockHolder>& block) const = 0;
};

}  // namespace corvane::platform
