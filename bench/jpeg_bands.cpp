// A busy full-screen frame (binary noise in two colours, as a recoloured
// noise bitmap on the root window gives) and a desktop-like one, encoded
// whole in 1 to 4 bands, and as the encoder chooses (0). Wall time is what a
// viewer waits; CPU time (the whole process's, all threads) is what the
// frame costs the machine.

#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/jpeg/jpeg_encoder.hpp"

namespace corvane {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr double kBalanced = 0.72;

std::vector<std::uint8_t> noisePicture() {
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(kWidth) * kHeight * 4);
  std::mt19937 random(7);
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    const bool on = random() & 1;
    bgra[i] = on ? 0 : 255;      // blue background
    bgra[i + 1] = on ? 255 : 0;  // green foreground
    bgra[i + 2] = 0;
    bgra[i + 3] = 255;
  }
  return bgra;
}

std::vector<std::uint8_t> desktopPicture() {
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(kWidth) * kHeight * 4);
  std::uint32_t seed = 12345;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      auto* p = &bgra[(static_cast<std::size_t>(y) * kWidth + x) * 4];
      const bool busy = ((x / 64) * 7 + (y / 48) * 13) % 5 == 0;
      seed = seed * 1664525u + 1013904223u;
      const auto v = static_cast<std::uint8_t>(seed >> 24);
      p[0] = busy ? v : static_cast<std::uint8_t>(x * 255 / kWidth);
      p[1] = busy ? static_cast<std::uint8_t>(v ^ 0x5A) : static_cast<std::uint8_t>(y * 255 / kHeight);
      p[2] = busy ? static_cast<std::uint8_t>(255 - v) : 128;
      p[3] = 255;
    }
  }
  return bgra;
}

void encodeWhole(benchmark::State& state, const std::vector<std::uint8_t>& bgra) {
  platform::PixelBuffer picture;
  picture.pixelFormat = platform::kPixelFormat32BGRA;
  picture.width = kWidth;
  picture.height = kHeight;
  picture.bytesPerRow = static_cast<std::size_t>(kWidth) * 4;
  picture.data = bgra.data();
  // 1 to 4: that many bands, whatever they are worth; 0: the encoder's own
  // choice (what the stream gets).
  const int bands = static_cast<int>(state.range(0));
  auto encoder = platform::makeJpegEncoder(bands > 0 ? platform::JpegEncoderOptions{.maxBands = bands, .minBandPixels = 1}
                                                     : platform::JpegEncoderOptions{});
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = encoder->encodeJpeg(picture, kBalanced);  // unnumbered: always whole
    if (jpeg.empty()) {
      state.SkipWithError("encode failed");
      return;
    }
    bytes = jpeg.size();
  }
  state.counters["bands"] = encoder->lastEncode().bands;
  state.counters["KiB"] = static_cast<double>(bytes) / 1024.0;
}

void Noise(benchmark::State& state) {
  static const auto picture = noisePicture();
  encodeWhole(state, picture);
}

void Desktop(benchmark::State& state) {
  static const auto picture = desktopPicture();
  encodeWhole(state, picture);
}

BENCHMARK(Noise)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(Desktop)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace corvane
