// Computer audio on its way out: 10 ms blocks of stereo float at 48000 Hz, as
// the display stream delivers them, through conversion, Base64 and the JSON
// line. One block every 10 ms per channel; the budget is a few microseconds.

#include <cmath>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/audio/audio_packet.hpp"
#include "agent/audio/pcm.hpp"
#include "agent/base64.hpp"
#include "agent/protocol.hpp"

namespace {

using namespace corvane;
using namespace corvane::platform;

constexpr std::int64_t kFrames = 480;

struct StereoBlock {
  std::vector<float> left, right;
  AudioBufferList buffers;
  AudioStreamFormat format;

  StereoBlock() : left(kFrames), right(kFrames) {
    for (std::int64_t i = 0; i < kFrames; ++i) {
      left[i] = 0.5f * std::sin(static_cast<float>(i) * 0.0577f);
      right[i] = 0.5f * std::cos(static_cast<float>(i) * 0.0577f);
    }
    buffers.mBuffers = {{1, kFrames * 4, left.data()}, {1, kFrames * 4, right.data()}};
    format.mSampleRate = 48000;
    format.mFormatID = kAudioFormatLinearPCM;
    format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
    format.mBytesPerFrame = 4;
    format.mBytesPerPacket = 4;
    format.mFramesPerPacket = 1;
    format.mChannelsPerFrame = 2;
    format.mBitsPerChannel = 32;
  }
  const AudioBufferList& list() const { return buffers; }
};

void reportRate(benchmark::State& state, std::size_t bytesPerBlock) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytesPerBlock));
}

void BM_Conversion(benchmark::State& state) {
  StereoBlock block;
  for (auto _ : state) {
    auto pcm = corvaneInterleavedPCM(block.list(), block.format, kFrames);
    benchmark::DoNotOptimize(pcm);
  }
  reportRate(state, kFrames * 8);
}
BENCHMARK(BM_Conversion);

void BM_Base64(benchmark::State& state) {
  StereoBlock block;
  const auto pcm = *corvaneInterleavedPCM(block.list(), block.format, kFrames);
  std::string text;
  for (auto _ : state) {
    text.clear();
    base64EncodeAppend(pcm, text);
    benchmark::DoNotOptimize(text.data());
  }
  reportRate(state, pcm.size());
}
BENCHMARK(BM_Base64);

// The whole way from the platform's buffers to the finished line, as the
// channel writes it.
void BM_AudioPacketLine(benchmark::State& state) {
  StereoBlock block;
  const std::optional<std::string> channel = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  std::string line;
  for (auto _ : state) {
    auto pcm = corvaneInterleavedPCM(block.list(), block.format, kFrames);
    audioPacketLine(channel, *pcm, 48000, 2, line);
    benchmark::DoNotOptimize(line.data());
  }
  reportRate(state, kFrames * 8);
  state.counters["line bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_AudioPacketLine);

// The same through a Packet and the general JSON writer, for comparison.
void BM_AudioPacketViaJsonWriter(benchmark::State& state) {
  StereoBlock block;
  std::string line;
  for (auto _ : state) {
    auto pcm = corvaneInterleavedPCM(block.list(), block.format, kFrames);
    Packet packet = {{"type", "audio"}, {"pcm", base64Encode(*pcm)}, {"sampleRate", 48000}, {"channels", 2}};
    serialisePacket(packet, line);
    benchmark::DoNotOptimize(line.data());
  }
  reportRate(state, kFrames * 8);
  state.counters["line bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_AudioPacketViaJsonWriter);

}  // namespace
