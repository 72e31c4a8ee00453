// The frame encoder on a desktop-like picture: a whole frame, a line of text
// being typed (a 300x60 area) and a blinking caret (one row), in planes and
// in BGRA, next to TurboJPEG's encode of the same pixels. "splice share"
// sweeps the part of the picture that changed, to place the point where a
// whole encode is the cheaper one.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include "platform/image_encoder.hpp"
#include "platform/jpeg/jpeg_encoder.hpp"

namespace corvane {
namespace {

constexpr int kQuality = 72;  // "balanced"
constexpr double kQualityFraction = 0.72;

// Smooth gradients, flat panels and busy patches over about a fifth of the
// area, as in the frame pipeline's benchmark.
std::vector<std::uint8_t> desktopPicture(int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  std::uint32_t seed = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      auto* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      const bool panel = (x / 320 + y / 200) % 3 == 0;
      const bool busy = ((x / 64) * 7 + (y / 48) * 13) % 5 == 0;
      if (busy) {
        seed = seed * 1664525u + 1013904223u;
        const std::uint8_t v = static_cast<std::uint8_t>(seed >> 24);
        p[0] = v;
        p[1] = static_cast<std::uint8_t>(v ^ 0x5A);
        p[2] = static_cast<std::uint8_t>(255 - v);
      } else if (panel) {
        p[0] = p[1] = p[2] = 236;
      } else {
        p[0] = static_cast<std::uint8_t>(x * 255 / width);
        p[1] = static_cast<std::uint8_t>(y * 255 / height);
        p[2] = 128;
      }
      p[3] = 255;
    }
  }
  return pixels;
}

// Dark text-like strokes on rows [top, top+h) and columns [left, left+w).
void typeInto(std::vector<std::uint8_t>& bgra, int width, int left, int top, int w, int h, std::uint32_t seed) {
  for (int y = top; y < top + h; ++y) {
    for (int x = left; x < left + w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const std::uint8_t v = (seed >> 28) < 5 ? 20 : 245;
      auto* p = &bgra[(static_cast<std::size_t>(y) * width + x) * 4];
      p[0] = p[1] = p[2] = v;
    }
  }
}

// The same picture as full-range (JPEG) 4:2:0 planes.
struct Planes {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> y, cb, cr;

  Planes(const std::vector<std::uint8_t>& bgra, int w, int h) : width(w), height(h) {
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    y.resize(static_cast<std::size_t>(w) * h);
    cb.resize(static_cast<std::size_t>(cw) * ch);
    cr.resize(static_cast<std::size_t>(cw) * ch);
    auto px = [&](int xx, int yy) { return &bgra[(static_cast<std::size_t>(yy) * w + xx) * 4]; };
    for (int yy = 0; yy < h; ++yy) {
      for (int xx = 0; xx < w; ++xx) {
        const auto* p = px(xx, yy);
        y[static_cast<std::size_t>(yy) * w + xx] =
            static_cast<std::uint8_t>(std::clamp(0.299 * p[2] + 0.587 * p[1] + 0.114 * p[0] + 0.5, 0.0, 255.0));
      }
    }
    for (int yy = 0; yy < ch; ++yy) {
      for (int xx = 0; xx < cw; ++xx) {
        double b = 0, g = 0, r = 0;
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx) {
            const auto* p = px(std::min(w - 1, 2 * xx + dx), std::min(h - 1, 2 * yy + dy));
            b += p[0] / 4.0;
            g += p[1] / 4.0;
            r += p[2] / 4.0;
          }
        }
        cb[static_cast<std::size_t>(yy) * cw + xx] =
            static_cast<std::uint8_t>(std::clamp(128 - 0.168736 * r - 0.331264 * g + 0.5 * b + 0.5, 0.0, 255.0));
        cr[static_cast<std::size_t>(yy) * cw + xx] =
            static_cast<std::uint8_t>(std::clamp(128 + 0.5 * r - 0.418688 * g - 0.081312 * b + 0.5, 0.0, 255.0));
      }
    }
  }

  platform::PixelBuffer buffer() const {
    platform::PixelBuffer picture;
    picture.pixelFormat = platform::kPixelFormat420PlanarFullRange;
    picture.width = width;
    picture.height = height;
    picture.bytesPerRow = static_cast<std::size_t>(width);
    picture.data = y.data();
    picture.cb = cb.data();
    picture.cr = cr.data();
    picture.chromaBytesPerRow = static_cast<std::size_t>((width + 1) / 2);
    return picture;
  }
};

enum Change { kWhole = 0, kTyping = 1, kCaret = 2 };
const char* changeName(int change) { return change == kWhole ? "whole" : change == kTyping ? "typing 300x60" : "caret"; }

// Two pictures that differ in the change's area, encoded in turn as a
// numbered stream; a whole frame is encoded unnumbered.
struct Stream {
  int width, height;
  std::vector<std::uint8_t> bgra[2];
  std::optional<Planes> planes[2];
  std::vector<platform::RowSpan> changed;

  Stream(int w, int h, int change, bool planar) : width(w), height(h) {
    bgra[0] = desktopPicture(w, h);
    bgra[1] = bgra[0];
    // A text line in the middle of the screen, not aligned to MCU rows.
    const int top = h / 2 + 5;
    if (change == kTyping) {
      typeInto(bgra[0], w, w / 3, top, 300, 60, 1);
      typeInto(bgra[1], w, w / 3, top, 300, 60, 2);
      changed = {{top, top + 60}};
    } else if (change == kCaret) {
      typeInto(bgra[1], w, w / 3, top, 2, 1, 3);
      changed = {{top, top + 1}};
    }
    if (planar) {
      planes[0].emplace(bgra[0], w, h);
      planes[1].emplace(bgra[1], w, h);
    }
  }

  platform::PixelBuffer frame(std::uint64_t sequence, bool numbered) const {
    const int which = static_cast<int>(sequence & 1);
    platform::PixelBuffer picture =
        planes[which] ? planes[which]->buffer()
                      : platform::bgraPicture(width, height, static_cast<std::size_t>(width) * 4, bgra[which].data());
    if (numbered) {
      picture.source = 1;
      picture.sequence = sequence;
      if (sequence > 1) picture.changedRows = changed;
    }
    return picture;
  }
};

void encoderRun(benchmark::State& state, bool planar) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const int change = static_cast<int>(state.range(2));
  Stream stream(width, height, change, planar);
  auto encoder = platform::makeJpegEncoder();
  std::uint64_t sequence = 1;
  const bool numbered = change != kWhole;
  encoder->encodeJpeg(stream.frame(sequence++, numbered), kQualityFraction);
  double bytes = 0, rows = 0;
  for (auto _ : state) {
    auto jpeg = encoder->encodeJpeg(stream.frame(sequence++, numbered), kQualityFraction);
    if (jpeg.empty()) {
      state.SkipWithError("encoding failed");
      break;
    }
    bytes += static_cast<double>(jpeg.size());
    rows += encoder->lastEncode().rowsEncoded;
    benchmark::DoNotOptimize(jpeg.data());
  }
  const double n = std::max<double>(1, static_cast<double>(state.iterations()));
  state.counters["KiB"] = bytes / n / 1024.0;
  state.counters["MCU rows"] = rows / n;
  state.SetLabel(changeName(change));
}

void BM_EncoderPlanes(benchmark::State& state) { encoderRun(state, true); }
void BM_EncoderBgra(benchmark::State& state) { encoderRun(state, false); }

// TurboJPEG's whole encode of the same pictures with the settings the
// encoder had before it spliced (fast DCT, 4:2:0, buffer reused).
void turboRun(benchmark::State& state, bool planar) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  Stream stream(width, height, kWhole, planar);
  tjhandle handle = tjInitCompress();
  unsigned long capacity = tjBufSize(width, height, TJSAMP_420);
  unsigned char* buffer = tjAlloc(static_cast<int>(capacity));
  const int chromaWidth = (width + 1) / 2;
  for (auto _ : state) {
    unsigned long size = capacity;
    int rc;
    if (planar) {
      const unsigned char* planes[3] = {stream.planes[0]->y.data(), stream.planes[0]->cb.data(),
                                        stream.planes[0]->cr.data()};
      const int strides[3] = {width, chromaWidth, chromaWidth};
      rc = tjCompressFromYUVPlanes(handle, planes, width, strides, height, TJSAMP_420, &buffer, &size, kQuality,
                                   TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
    } else {
      rc = tjCompress2(handle, stream.bgra[0].data(), width, width * 4, height, TJPF_BGRA, &buffer, &size, TJSAMP_420,
                       kQuality, TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
    }
    if (rc != 0) {
      state.SkipWithError("encoding failed");
      break;
    }
    benchmark::DoNotOptimize(buffer);
    benchmark::DoNotOptimize(size);
  }
  tjFree(buffer);
  tjDestroy(handle);
}

void BM_TurboJpegPlanes(benchmark::State& state) { turboRun(state, true); }
void BM_TurboJpegBgra(benchmark::State& state) { turboRun(state, false); }

// The encoder's whole frame and TurboJPEG's in turn in one loop, so that a
// machine busy with other work slows both alike; "ratio" is the encoder's
// time over TurboJPEG's.
void BM_WholeOverTurbo(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const bool planar = state.range(2) != 0;
  Stream stream(width, height, kWhole, planar);
  auto encoder = platform::makeJpegEncoder();
  const platform::PixelBuffer picture = stream.frame(1, false);
  tjhandle handle = tjInitCompress();
  unsigned long capacity = tjBufSize(width, height, TJSAMP_420);
  unsigned char* buffer = tjAlloc(static_cast<int>(capacity));
  const int chromaWidth = (width + 1) / 2;
  double turbo = 0, ours = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    unsigned long size = capacity;
    if (planar) {
      const unsigned char* planes[3] = {picture.data, picture.cb, picture.cr};
      const int strides[3] = {width, chromaWidth, chromaWidth};
      tjCompressFromYUVPlanes(handle, planes, width, strides, height, TJSAMP_420, &buffer, &size, kQuality,
                              TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
    } else {
      tjCompress2(handle, picture.data, width, width * 4, height, TJPF_BGRA, &buffer, &size, TJSAMP_420, kQuality,
                  TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
    }
    benchmark::DoNotOptimize(buffer);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(encoder->encodeJpeg(picture, kQualityFraction).data());
    auto t2 = std::chrono::steady_clock::now();
    turbo += std::chrono::duration<double, std::milli>(t1 - t0).count();
    ours += std::chrono::duration<double, std::milli>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  tjFree(buffer);
  tjDestroy(handle);
  const double n = std::max<double>(1, static_cast<double>(state.iterations()));
  state.counters["turbo ms"] = turbo / n;
  state.counters["encoder ms"] = ours / n;
  state.counters["ratio"] = turbo > 0 ? ours / turbo : 0;
  state.SetLabel(planar ? "planes" : "BGRA");
}

// One contiguous band of `percent` of the rows changes every frame.
void BM_SpliceShare(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const int percent = static_cast<int>(state.range(2));
  Stream stream(width, height, kWhole, true);
  auto encoder = platform::makeJpegEncoder();
  std::uint64_t sequence = 1;
  encoder->encodeJpeg(stream.frame(sequence++, true), kQualityFraction);
  const std::vector<platform::RowSpan> band = {{0, std::max(1, height * percent / 100)}};
  double spliced = 0;
  for (auto _ : state) {
    platform::PixelBuffer picture = stream.frame(sequence++, true);
    picture.changedRows = band;
    benchmark::DoNotOptimize(encoder->encodeJpeg(picture, kQualityFraction).data());
    spliced += encoder->lastEncode().spliced ? 1 : 0;
  }
  state.counters["spliced"] = spliced / std::max<double>(1, static_cast<double>(state.iterations()));
}

void sizesAndChanges(benchmark::internal::Benchmark* b) {
  for (auto [w, h] : {std::pair{1600, 900}, std::pair{2560, 1440}}) {
    for (int change : {kWhole, kTyping, kCaret}) b->Args({w, h, change});
  }
  b->ArgNames({"width", "height", "change"})->Unit(benchmark::kMillisecond);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({1600, 900})->Args({2560, 1440})->ArgNames({"width", "height"})->Unit(benchmark::kMillisecond);
}

void shares(benchmark::internal::Benchmark* b) {
  for (int percent : {10, 25, 50, 60, 70, 75, 80, 90, 100}) b->Args({1600, 900, percent});
  b->ArgNames({"width", "height", "percent"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_TurboJpegBgra)->Apply(sizes);
BENCHMARK(BM_TurboJpegPlanes)->Apply(sizes);
BENCHMARK(BM_EncoderBgra)->Apply(sizesAndChanges);
BENCHMARK(BM_EncoderPlanes)->Apply(sizesAndChanges);
BENCHMARK(BM_SpliceShare)->Apply(shares);
BENCHMARK(BM_WholeOverTurbo)
    ->Args({1600, 900, 0})
    ->Args({1600, 900, 1})
    ->Args({2560, 1440, 0})
    ->Args({2560, 1440, 1})
    ->ArgNames({"width", "height", "planes"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
}  // namespace corvane
