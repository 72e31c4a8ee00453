#pragma once
// A picture that is hard to scale (1-pixel strokes like small text, a
// fractal, a gradient, 1-pixel cells) and the float reference a scaler is
// judged against: a separable tent of the reduction's radius over the
// picture's full-range luma. Shared by the scaling tests and benchmarks.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace corvane::testing {

struct TestPicture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bgrx;
  std::size_t stride() const { return std::size_t{width} * 4; }
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return &bgrx[(std::size_t{y} * width + x) * 4]; }
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const { return &bgrx[(std::size_t{y} * width + x) * 4]; }
};

// One of each in a quarter: glyph-like 1-pixel strokes on white (7-pixel
// cells), a Mandelbrot set, a smooth gradient and 1-pixel cells. The fourth
// byte of every pixel is `padding` (undefined in a grab, so a test can show
// that it does not matter).
inline TestPicture hardPicture(std::uint32_t width, std::uint32_t height, std::uint8_t padding = 0xff) {
  TestPicture p{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* px = &p.bgrx[(std::size_t{y} * width + x) * 4];
      const bool right = x >= width / 2, bottom = y >= height / 2;
      std::uint8_t r = 0, g = 0, b = 0;
      if (!right && !bottom) {
        const std::uint32_t cx = x % 7, cy = y % 12;
        const bool ink = cy < 9 && ((cx == 1 && ((x / 7) % 3) != 0) || (cy == 4 && cx < 5) || (cx == 4 && cy % 3 == 0));
        r = g = b = ink ? 20 : 245;
      } else if (right && !bottom) {
        const double cr = (static_cast<double>(x) - width * 0.75) / (width / 8.0) - 0.5;
        const double ci = (static_cast<double>(y) - height * 0.25) / (height / 4.0);
        double zr = 0, zi = 0;
        int n = 0;
        for (; n < 48 && zr * zr + zi * zi < 4; ++n) {
          const double t = zr * zr - zi * zi + cr;
          zi = 2 * zr * zi + ci;
          zr = t;
        }
        r = static_cast<std::uint8_t>(n * 5);
        g = static_cast<std::uint8_t>((n * 11) % 256);
        b = static_cast<std::uint8_t>(255 - n * 5);
      } else if (!right) {
        r = static_cast<std::uint8_t>(x * 255 / std::max(1u, width));
        g = static_cast<std::uint8_t>(y * 255 / std::max(1u, height));
        b = 128;
      } else {
        const bool on = (x + y) % 2 == 0;
        r = g = on ? 255 : 0;
        b = on ? 255 : 30;
      }
      px[0] = b;
      px[1] = g;
      px[2] = r;
      px[3] = padding;
    }
  }
  return p;
}

inline double lumaOf(const std::uint8_t* bgrx) { return 0.299 * bgrx[2] + 0.587 * bgrx[1] + 0.114 * bgrx[0]; }

inline std::vector<double> referenceLuma(const TestPicture& src, std::uint32_t width, std::uint32_t height) {
  auto weights = [](std::uint32_t from, std::uint32_t to, std::uint32_t i) {
    const double scale = static_cast<double>(from) / to, radius = std::max(scale, 1.0);
    const double centre = (i + 0.5) * scale - 0.5;
    std::vector<std::pair<std::uint32_t, double>> w;
    for (auto j = static_cast<std::int64_t>(std::floor(centre - radius)); j <= std::ceil(centre + radius); ++j) {
      const double v = 1.0 - std::abs(static_cast<double>(j) - centre) / radius;
      if (v > 0) w.emplace_back(static_cast<std::uint32_t>(std::clamp<std::int64_t>(j, 0, from - 1)), v);
    }
    return w;
  };
  std::vector<double> across(std::size_t{width} * src.height);
  for (std::uint32_t x = 0; x < width; ++x) {
    const auto w = weights(src.width, width, x);
    for (std::uint32_t y = 0; y < src.height; ++y) {
      double sum = 0, total = 0;
      for (auto [j, v] : w) {
        sum += v * lumaOf(src.at(j, y));
        total += v;
      }
      across[std::size_t{y} * width + x] = sum / total;
    }
  }
  std::vector<double> out(std::size_t{width} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto w = weights(src.height, height, y);
    for (std::uint32_t x = 0; x < width; ++x) {
      double sum = 0, total = 0;
      for (auto [j, v] : w) {
        sum += v * across[std::size_t{j} * width + x];
        total += v;
      }
      out[std::size_t{y} * width + x] = sum / total;
    }
  }
  return out;
}

// PSNR of an 8-bit luma plane (or, with `bgrx`, the luma of 32-bit pixels)
// against the reference, over the whole picture or the 1-pixel cells only.
inline double psnr(const std::uint8_t* data, std::size_t stride, bool bgrx, const std::vector<double>& ref,
                   std::uint32_t width, std::uint32_t height, bool cellsOnly = false) {
  double error = 0;
  std::size_t count = 0;
  for (std::uint32_t y = cellsOnly ? height / 2 + 4 : 0; y < height; ++y) {
    for (std::uint32_t x = cellsOnly ? width / 2 + 4 : 0; x < width; ++x) {
      const std::uint8_t* p = data + stride * y + (bgrx ? x * 4 : x);
      const double d = (bgrx ? lumaOf(p) : *p) - ref[std::size_t{y} * width + x];
      error += d * d;
      ++count;
    }
  }
  const double mse = error / static_cast<double>(count);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace corvane::testing
