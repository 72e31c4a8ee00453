#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "platform/image_encoder.hpp"

namespace corvane::platform {
namespace {

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
};

Decoded decode(std::span<const std::uint8_t> jpeg) {
  Decoded out;
  tjhandle handle = tjInitDecompress();
  int subsampling = 0;
  int colourspace = 0;
  if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &out.width, &out.height, &subsampling, &colourspace) ==
      0) {
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    if (tjDecompress2(handle, jpeg.data(), jpeg.size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0) != 0) {
      out.rgb.clear();
    }
  }
  tjDestroy(handle);
  return out;
}

std::vector<std::uint8_t> bgra(int width, int height, std::size_t stride, std::uint8_t b, std::uint8_t g,
                               std::uint8_t r) {
  std::vector<std::uint8_t> pixels(stride * height, 0x55);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      auto* p = &pixels[y * stride + x * 4];
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 0xFF;
    }
  }
  return pixels;
}

TEST(JpegEncoder, EncodesAPictureThatDecodesToItsSizeAndColour) {
  auto encoder = makeJpegImageEncoder();
  // Rows padded beyond the picture, as capture buffers often are.
  const int width = 64, height = 48;
  const std::size_t stride = width * 4 + 32;
  auto pixels = bgra(width, height, stride, /*b*/ 30, /*g*/ 120, /*r*/ 220);
  auto jpeg = encoder->encodeJpeg(bgraPicture(width, height, stride, pixels.data()), 0.72);
  ASSERT_FALSE(jpeg.empty());
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);

  auto decoded = decode(jpeg);
  ASSERT_EQ(decoded.width, width);
  ASSERT_EQ(decoded.height, height);
  ASSERT_FALSE(decoded.rgb.empty());
  const auto* centre = &decoded.rgb[(height / 2 * width + width / 2) * 3];
  EXPECT_NEAR(centre[0], 220, 8);
  EXPECT_NEAR(centre[1], 120, 8);
  EXPECT_NEAR(centre[2], 30, 8);
}

TEST(JpegEncoder, HigherQualityGivesLargerFilesForTheSamePicture) {
  auto encoder = makeJpegImageEncoder();
  const int width = 96, height = 64;
  std::vector<std::uint8_t> pixels(width * height * 4);
  unsigned seed = 7;
  for (auto& byte : pixels) byte = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
  PixelBuffer image = bgraPicture(width, height, static_cast<std::size_t>(width) * 4, pixels.data());
  std::size_t low = encoder->encodeJpeg(image, 0.55).size();
  std::size_t mid = encoder->encodeJpeg(image, 0.72).size();
  std::size_t high = encoder->encodeJpeg(image, 0.9).size();
  EXPECT_LT(low, mid);
  EXPECT_LT(mid, high);
}

TEST(JpegEncoder, ReusesItsBufferAcrossPicturesOfDifferentSizes) {
  auto encoder = makeJpegImageEncoder();
  auto big = bgra(200, 100, 800, 0, 0, 255);
  auto small = bgra(20, 10, 80, 255, 0, 0);
  ASSERT_FALSE(encoder->encodeJpeg(bgraPicture(200, 100, 800, big.data()), 0.9).empty());
  auto jpeg = encoder->encodeJpeg(bgraPicture(20, 10, 80, small.data()), 0.9);
  auto decoded = decode(jpeg);
  EXPECT_EQ(decoded.width, 20);
  EXPECT_EQ(decoded.height, 10);
  ASSERT_FALSE(decoded.rgb.empty());
  EXPECT_NEAR(decoded.rgb[2], 255, 8);  // blue in RGB order
}

PixelBuffer inFormat(std::uint32_t format, PixelBuffer picture) {
  picture.pixelFormat = format;
  return picture;
}

PixelBuffer planes(int width, int height, std::size_t lumaStride, std::size_t chromaStride, const std::uint8_t* luma,
                   const std::uint8_t* cb, const std::uint8_t* cr) {
  PixelBuffer picture = bgraPicture(width, height, lumaStride, luma);
  picture.pixelFormat = kPixelFormat420PlanarFullRange;
  picture.cb = cb;
  picture.cr = cr;
  picture.chromaBytesPerRow = chromaStride;
  return picture;
}

TEST(JpegEncoder, RefusesPicturesItCannotRead) {
  auto encoder = makeJpegImageEncoder();
  std::vector<std::uint8_t> pixels(16 * 16 * 4);
  struct Case {
    const char* what;
    PixelBuffer image;
  } cases[] = {
      {"no pixels", bgraPicture(16, 16, 64, nullptr)},
      {"zero width", bgraPicture(0, 16, 64, pixels.data())},
      {"negative height", bgraPicture(16, -1, 64, pixels.data())},
      {"rows shorter than the width", bgraPicture(16, 16, 60, pixels.data())},
      {"another pixel format", inFormat(0x34323076, bgraPicture(16, 16, 64, pixels.data()))},
      {"wider than JPEG allows", bgraPicture(65501, 1, 65501 * 4, pixels.data())},
      {"planes without Cb", planes(16, 16, 16, 8, pixels.data(), nullptr, pixels.data())},
      {"planes without Cr", planes(16, 16, 16, 8, pixels.data(), pixels.data(), nullptr)},
      {"planes without luma", planes(16, 16, 16, 8, nullptr, pixels.data(), pixels.data())},
      {"luma rows shorter than the width", planes(16, 16, 15, 8, pixels.data(), pixels.data(), pixels.data())},
      {"chroma rows shorter than half the width", planes(17, 16, 18, 8, pixels.data(), pixels.data(), pixels.data())},
  };
  for (const auto& c : cases) EXPECT_TRUE(encoder->encodeJpeg(c.image, 0.72).empty()) << c.what;
}

TEST(JpegEncoder, MapsQualityFractionsToPercent) {
  EXPECT_EQ(jpegQualityPercent(0.9), 90);
  EXPECT_EQ(jpegQualityPercent(0.72), 72);
  EXPECT_EQ(jpegQualityPercent(0.55), 55);
  EXPECT_EQ(jpegQualityPercent(0.0), 1);
  EXPECT_EQ(jpegQualityPercent(2.0), 100);
}

}  // namespace
}  // namespace corvane::platform
