#include "agent/audio/pcm.hpp"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace platform;

constexpr std::uint32_t kFloatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
constexpr std::uint32_t kIntFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;

AudioStreamFormat formatOf(std::uint32_t flags, std::uint32_t channels, double rate = 48000) {
  const bool planar = flags & kAudioFormatFlagIsNonInterleaved;
  const std::uint32_t sampleSize = (flags & kAudioFormatFlagIsFloat) ? 4 : 2;
  AudioStreamFormat format;
  format.mSampleRate = rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = flags;
  format.mBytesPerFrame = sampleSize * (planar ? 1 : channels);
  format.mBytesPerPacket = format.mBytesPerFrame;
  format.mFramesPerPacket = 1;
  format.mChannelsPerFrame = channels;
  format.mBitsPerChannel = sampleSize * 8;
  return format;
}

// Sample memory and the records that describe it, kept together so the
// records' pointers stay valid.
struct Block {
  std::vector<std::vector<std::uint8_t>> memory;
  std::vector<AudioBuffer> buffers;

  AudioBufferList list() const { return {buffers}; }

  template <typename T>
  void add(const std::vector<T>& samples, std::uint32_t channels) {
    memory.emplace_back(samples.size() * sizeof(T));
    std::memcpy(memory.back().data(), samples.data(), memory.back().size());
    buffers.clear();
    for (std::size_t i = 0; i < memory.size(); ++i) {
      buffers.push_back({channels, static_cast<std::uint32_t>(memory[i].size()), memory[i].data()});
    }
  }
};

std::vector<float> floatsOf(const std::vector<std::uint8_t>& pcm) {
  std::vector<float> out(pcm.size() / 4);
  std::memcpy(out.data(), pcm.data(), out.size() * 4);
  return out;
}

TEST(InterleavedPCM, MonoSixteenBitBlockBecomesFourBytesPerFrame) {
  Block block;
  std::vector<std::int16_t> samples(480);
  for (int i = 0; i < 480; ++i) samples[i] = static_cast<std::int16_t>(i * 64 - 15000);
  block.add(samples, 1);

  auto pcm = corvaneInterleavedPCM(block.list(), formatOf(kIntFlags, 1), 480);
  ASSERT_TRUE(pcm);
  ASSERT_EQ(pcm->size(), 1920u);
  const auto values = floatsOf(*pcm);
  for (int i = 0; i < 480; ++i) EXPECT_EQ(values[i], samples[i] / 32768.0f) << i;
}

TEST(InterleavedPCM, NonInterleavedStereoFloatComesOutLeftRightByFrame) {
  Block block;
  std::vector<float> left(1024), right(1024);
  for (int i = 0; i < 1024; ++i) {
    left[i] = static_cast<float>(i) / 2048.0f;
    right[i] = -static_cast<float>(i) / 2048.0f - 0.25f;
  }
  block.add(left, 1);
  block.add(right, 1);

  auto pcm = corvaneInterleavedPCM(block.list(), formatOf(kFloatFlags | kAudioFormatFlagIsNonInterleaved, 2), 1024);
  ASSERT_TRUE(pcm);
  ASSERT_EQ(pcm->size(), 8192u);
  const auto values = floatsOf(*pcm);
  for (int i = 0; i < 1024; ++i) {
    EXPECT_EQ(values[2 * i], left[i]) << i;
    EXPECT_EQ(values[2 * i + 1], right[i]) << i;
  }
}

TEST(InterleavedPCM, InterleavedStereoSixteenBitKeepsItsOrder) {
  Block block;
  block.add(std::vector<std::int16_t>{16384, -16384, 8192, -8192}, 2);
  auto pcm = corvaneInterleavedPCM(block.list(), formatOf(kIntFlags, 2), 2);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(floatsOf(*pcm), (std::vector<float>{0.5f, -0.5f, 0.25f, -0.25f}));
}

TEST(InterleavedPCM, ValuesAreScaledClampedAndMadeFinite) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  {
    Block block;
    block.add(std::vector<std::int16_t>{-32768, 32767, 0, -1}, 1);
    auto pcm = corvaneInterleavedPCM(block.list(), formatOf(kIntFlags, 1), 4);
    ASSERT_TRUE(pcm);
    EXPECT_EQ(floatsOf(*pcm), (std::vector<float>{-1.0f, 0.999969482421875f, 0.0f, -1.0f / 32768}));
  }
  {
    Block block;
    block.add(std::vector<float>{1.5f, -3.0f, inf, -inf, nan, 1.0f, -1.0f, 0.75f}, 1);
    auto pcm = corvaneInterleavedPCM(block.list(), formatOf(kFloatFlags, 1), 8);
    ASSERT_TRUE(pcm);
    EXPECT_EQ(floatsOf(*pcm), (std::vector<float>{1.0f, -1.0f, 0.0f, 0.0f, 0.0f, 1.0f, -1.0f, 0.75f}));
  }
}

TEST(InterleavedPCM, FloatFlagWinsOverTheIntegerFlag) {
  Block block;
  block.add(std::vector<float>{0.5f}, 1);
  auto pcm = corvaneInterleavedPCM(block.list(), formatOf(kFloatFlags | kAudioFormatFlagIsSignedInteger, 1), 1);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(floatsOf(*pcm), std::vector<float>{0.5f});
}

TEST(InterleavedPCM, AcceptsTheLimitsOfFrameCountAndRate) {
  for (const double rate : {8000.0, 192000.0, 44100.9}) {
    for (const std::int64_t frames : {std::int64_t{1}, kMaxAudioFrames}) {
      Block block;
      block.add(std::vector<float>(static_cast<std::size_t>(frames) * 2, 0.125f), 2);
      auto pcm = corvaneInterleavedPCM(block.list(), formatOf(kFloatFlags, 2, rate), frames);
      ASSERT_TRUE(pcm) << rate << " Hz, " << frames << " frames";
      EXPECT_EQ(pcm->size(), static_cast<std::size_t>(frames) * 8);
    }
  }
}

TEST(InterleavedPCM, IgnoresBytesBeyondTheFramesAsked) {
  Block block;
  block.add(std::vector<float>{0.5f, 0.25f, 9.0f}, 1);
  auto pcm = corvaneInterleavedPCM(block.list(), formatOf(kFloatFlags, 1), 2);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(floatsOf(*pcm), (std::vector<float>{0.5f, 0.25f}));
}

// Every case starts from a valid interleaved stereo float block of 16 frames
// and breaks one thing.
struct Refusal {
  const char* what;
  std::function<void(AudioStreamFormat&, Block&, std::int64_t&)> breakIt;
};

TEST(InterleavedPCM, RefusesEveryFormatLayoutAndCountOutsideTheAcceptedOnes) {
  const Refusal refusals[] = {
      {"big-endian", [](auto& f, auto&, auto&) { f.mFormatFlags |= kAudioFormatFlagIsBigEndian; }},
      {"not packed", [](auto& f, auto&, auto&) { f.mFormatFlags &= ~kAudioFormatFlagIsPacked; }},
      {"unsigned integer", [](auto& f, auto&, auto&) { f.mFormatFlags = kAudioFormatFlagIsPacked; f.mBitsPerChannel = 16; f.mBytesPerFrame = 4; }},
      {"24-bit integer", [](auto& f, auto&, auto&) { f.mFormatFlags = kIntFlags; f.mBitsPerChannel = 24; f.mBytesPerFrame = 4; }},
      {"8-bit integer", [](auto& f, auto&, auto&) { f.mFormatFlags = kIntFlags; f.mBitsPerChannel = 8; f.mBytesPerFrame = 4; }},
      {"16-bit float", [](auto& f, auto&, auto&) { f.mBitsPerChannel = 16; f.mBytesPerFrame = 4; }},
      {"integer with 32 bits", [](auto& f, auto&, auto&) { f.mFormatFlags = kIntFlags; f.mBytesPerFrame = 4; }},
      {"format id not lpcm", [](auto& f, auto&, auto&) { f.mFormatID = 0x61616320; }},
      {"no channels", [](auto& f, auto&, auto&) { f.mChannelsPerFrame = 0; }},
      {"three channels", [](auto& f, auto& b, auto&) { f.mChannelsPerFrame = 3; f.mBytesPerFrame = 12; b.buffers[0].mNumberChannels = 3; }},
      {"zero frames", [](auto&, auto&, auto& n) { n = 0; }},
      {"negative frames", [](auto&, auto&, auto& n) { n = -1; }},
      {"32769 frames", [](auto&, auto& b, auto& n) { n = 32769; b.add(std::vector<float>(32769 * 2), 2); b.buffers.erase(b.buffers.begin()); }},
      {"7999 Hz", [](auto& f, auto&, auto&) { f.mSampleRate = 7999; }},
      {"192001 Hz", [](auto& f, auto&, auto&) { f.mSampleRate = 192001; }},
      {"NaN Hz", [](auto& f, auto&, auto&) { f.mSampleRate = std::numeric_limits<double>::quiet_NaN(); }},
      {"infinite Hz", [](auto& f, auto&, auto&) { f.mSampleRate = std::numeric_limits<double>::infinity(); }},
      {"bytes per frame of one channel", [](auto& f, auto&, auto&) { f.mBytesPerFrame = 4; }},
      {"interleaved in two buffers", [](auto&, auto& b, auto&) { b.add(std::vector<float>(32), 2); }},
      {"no buffers", [](auto&, auto& b, auto&) { b.buffers.clear(); }},
      {"null data", [](auto&, auto& b, auto&) { b.buffers[0].mData = nullptr; }},
      {"buffer one byte short", [](auto&, auto& b, auto&) { b.buffers[0].mDataByteSize = 16 * 8 - 1; }},
      {"buffer claims one channel", [](auto&, auto& b, auto&) { b.buffers[0].mNumberChannels = 1; }},
      {"non-interleaved stereo in one buffer", [](auto& f, auto&, auto&) { f.mFormatFlags |= kAudioFormatFlagIsNonInterleaved; f.mBytesPerFrame = 4; }},
  };
  for (const auto& refusal : refusals) {
    Block block;
    block.add(std::vector<float>(32, 0.5f), 2);
    AudioStreamFormat format = formatOf(kFloatFlags, 2);
    std::int64_t frames = 16;
    ASSERT_TRUE(corvaneInterleavedPCM(block.list(), format, frames)) << "baseline for " << refusal.what;
    refusal.breakIt(format, block, frames);
    EXPECT_FALSE(corvaneInterleavedPCM(block.list(), format, frames)) << refusal.what;
  }
}

TEST(InterleavedPCM, RefusesNonInterleavedStereoWhoseSecondBufferIsShortOrDoubled) {
  const auto planar = formatOf(kFloatFlags | kAudioFormatFlagIsNonInterleaved, 2);
  {
    Block block;
    block.add(std::vector<float>(16), 1);
    block.add(std::vector<float>(15), 1);
    EXPECT_FALSE(corvaneInterleavedPCM(block.list(), planar, 16));
  }
  {
    Block block;
    block.add(std::vector<float>(16), 1);
    block.add(std::vector<float>(16), 1);
    block.buffers[1].mNumberChannels = 2;
    EXPECT_FALSE(corvaneInterleavedPCM(block.list(), planar, 16));
  }
  {
    Block block;
    for (int i = 0; i < 3; ++i) block.add(std::vector<float>(16), 1);
    EXPECT_FALSE(corvaneInterleavedPCM(block.list(), planar, 16));
  }
}

}  // namespace
}  // namespace corvane
