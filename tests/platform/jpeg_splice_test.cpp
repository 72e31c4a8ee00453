// Frames built from the previous frame's rows and newly encoded ones must be
// the frames a whole encode gives, and every frame must pass libjpeg's own
// decoder without a single warning.

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>

#include "platform/jpeg/jpeg_encoder.hpp"

namespace corvane::platform {
namespace jpeg_splice_test {
namespace {

// ---- a strict decoder ------------------------------------------------------

struct StrictDecoder {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  int warnings = 0;
  std::string firstWarning;
  std::string error;
};

[[noreturn]] void decoderError(j_common_ptr cinfo) {
  auto* self = reinterpret_cast<StrictDecoder*>(cinfo->err);
  char text[JMSG_LENGTH_MAX];
  cinfo->err->format_message(cinfo, text);
  self->error = text;
  std::longjmp(self->jump, 1);
}

// Level -1 is a warning (a corrupt or truncated stream, a bad marker);
// higher levels are trace messages.
void decoderMessage(j_common_ptr cinfo, int level) {
  auto* self = reinterpret_cast<StrictDecoder*>(cinfo->err);
  if (level >= 0) return;
  if (self->warnings++ == 0) {
    char text[JMSG_LENGTH_MAX];
    cinfo->err->format_message(cinfo, text);
    self->firstWarning = text;
  }
}

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

// The pixels of `jpeg`, or a failure message in `why` when libjpeg stops or
// as much as warns.
bool decodeInto(const std::vector<std::uint8_t>& jpeg, jpeg_decompress_struct& cinfo, Decoded& out) {
  jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) return false;
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.rgb.data() + static_cast<std::size_t>(cinfo.output_scanline) * out.width * 3;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) return false;
  }
  jpeg_finish_decompress(&cinfo);
  return true;
}

bool decodeGuarded(StrictDecoder& errors, const std::vector<std::uint8_t>& jpeg, jpeg_decompress_struct& cinfo,
                   Decoded& out) {
  if (setjmp(errors.jump) != 0) return false;
  return decodeInto(jpeg, cinfo, out);
}

std::optional<Decoded> decodeStrictly(const std::vector<std::uint8_t>& jpeg, int width, int height,
                                      std::string& why) {
  StrictDecoder errors;
  jpeg_decompress_struct cinfo{};
  cinfo.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = decoderError;
  errors.pub.emit_message = decoderMessage;
  jpeg_create_decompress(&cinfo);
  Decoded out;
  out.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  bool ok = decodeGuarded(errors, jpeg, cinfo, out);
  if (!ok) why = "libjpeg failed: " + errors.error;
  jpeg_destroy_decompress(&cinfo);
  if (ok && errors.warnings > 0) {
    why = "libjpeg warned: " + errors.firstWarning;
    ok = false;
  }
  if (ok && (out.width != width || out.height != height)) {
    why = "wrong size";
    ok = false;
  }
  if (!ok) return std::nullopt;
  return out;
}

// ---- pictures --------------------------------------------------------------

// A picture and its storage, either BGRA or three planes, with rows padded
// past the width as capture buffers are. Its content is noise in flat and
// busy patches, so that rows code to very different lengths.
class Picture {
 public:
  Picture(std::uint32_t format, int width, int height, std::uint64_t seed)
      : format_(format), width_(width), height_(height), random_(seed) {
    if (planar()) {
      stride_ = static_cast<std::size_t>(width + (width & 1)) + 24;
      chromaStride_ = static_cast<std::size_t>(width + 1) / 2 + 8;
      luma_.assign(stride_ * static_cast<std::size_t>(height + (height & 1)), 0);
      cb_.assign(chromaStride_ * static_cast<std::size_t>((height + 1) / 2), 0);
      cr_ = cb_;
    } else {
      stride_ = static_cast<std::size_t>(width) * 4 + 16;
      luma_.assign(stride_ * static_cast<std::size_t>(height), 0);
    }
    paint(0, height);
  }

  // New content on rows [begin, end), as a window would draw it: noise or
  // one flat value, as `noise` says or at random.
  void paint(int begin, int end, std::optional<bool> noise = std::nullopt) {
    const bool coin = random_() % 2 == 0;
    const bool busy = noise.value_or(coin);
    const auto base = static_cast<std::uint8_t>(random_());
    auto value = [&] { return busy ? static_cast<std::uint8_t>(random_()) : base; };
    for (int y = begin; y < end; ++y) {
      std::uint8_t* row = luma_.data() + static_cast<std::size_t>(y) * stride_;
      if (planar()) {
        for (int x = 0; x < width_; ++x) row[x] = value();
      } else {
        for (int x = 0; x < width_ * 4; ++x) row[x] = value();
      }
    }
    if (planar()) {
      for (int y = begin / 2; y < (end + 1) / 2; ++y) {
        for (int x = 0; x < (width_ + 1) / 2; ++x) {
          cb_[static_cast<std::size_t>(y) * chromaStride_ + static_cast<std::size_t>(x)] = value();
          cr_[static_cast<std::size_t>(y) * chromaStride_ + static_cast<std::size_t>(x)] = value();
        }
      }
    }
  }

  PixelBuffer buffer(std::uint64_t source, std::uint64_t sequence,
                     std::optional<std::vector<RowSpan>> changed = std::nullopt) const {
    PixelBuffer picture;
    picture.pixelFormat = format_;
    picture.width = width_;
    picture.height = height_;
    picture.bytesPerRow = stride_;
    picture.data = luma_.data();
    if (planar()) {
      picture.cb = cb_.data();
      picture.cr = cr_.data();
      picture.chromaBytesPerRow = chromaStride_;
    }
    picture.source = source;
    picture.sequence = sequence;
    picture.changedRows = std::move(changed);
    return picture;
  }

  std::mt19937_64& random() { return random_; }
  int height() const { return height_; }

 private:
  bool planar() const { return format_ == kPixelFormat420PlanarFullRange; }

  std::uint32_t format_;
  int width_;
  int height_;
  std::mt19937_64 random_;
  std::size_t stride_ = 0;
  std::size_t chromaStride_ = 0;
  std::vector<std::uint8_t> luma_;
  std::vector<std::uint8_t> cb_;
  std::vector<std::uint8_t> cr_;
};

// A few random spans, sorted and disjoint, biased towards what screens do:
// a caret's single row, a line of text, an edge row, sometimes nothing.
std::vector<RowSpan> randomDamage(std::mt19937_64& random, int height) {
  std::vector<RowSpan> spans;
  const int count = static_cast<int>(random() % 4);  // 0..3
  int floor = 0;
  for (int i = 0; i < count && floor < height; ++i) {
    const int begin = floor + static_cast<int>(random() % static_cast<unsigned>(std::max(1, (height - floor) / 2)));
    int length = 1;
    switch (random() % 4) {
      case 0: length = 1; break;
      case 1: length = 1 + static_cast<int>(random() % 24); break;
      case 2: length = 1 + static_cast<int>(random() % 80); break;
      default: length = height; break;  // to the bottom edge
    }
    const int end = std::min(height, begin + length);
    spans.push_back({begin, end});
    floor = end + 1 + static_cast<int>(random() % 40);
  }
  return spans;
}

std::vector<std::uint8_t> bytes(std::span<const std::uint8_t> jpeg) { return {jpeg.begin(), jpeg.end()}; }

const char* formatName(std::uint32_t format) { return format == kPixelFormat32BGRA ? "BGRA" : "planes"; }

// ---- splicing --------------------------------------------------------------

struct Size {
  int width;
  int height;
};

TEST(JpegSplice, SplicedFramesAreTheBytesOfAWholeEncode) {
  // Odd sizes as monitors scaled to a preset give them, widths that are not
  // a whole number of MCUs, single MCU rows and single pixels; heights past
  // eight MCU rows, so the restart markers wrap.
  const Size sizes[] = {{1599, 899}, {1366, 767}, {1600, 900}, {1, 1}, {17, 33}, {40, 16}, {250, 129}, {3, 200}};
  std::uint64_t seed = 1;
  for (std::uint32_t format : {kPixelFormat420PlanarFullRange, kPixelFormat32BGRA}) {
    for (const Size& size : sizes) {
      SCOPED_TRACE(std::string(formatName(format)) + " " + std::to_string(size.width) + "x" +
                   std::to_string(size.height));
      Picture picture(format, size.width, size.height, seed++);
      auto streaming = makeJpegEncoder();
      ASSERT_FALSE(streaming->encodeJpeg(picture.buffer(7, 1), 0.72).empty());
      int splices = 0;
      for (std::uint64_t sequence = 2; sequence <= 12; ++sequence) {
        auto damage = randomDamage(picture.random(), size.height);
        for (const RowSpan& span : damage) picture.paint(span.begin, span.end);
        auto spliced = bytes(streaming->encodeJpeg(picture.buffer(7, sequence, damage), 0.72));
        if (streaming->lastEncode().spliced) ++splices;
        auto whole = bytes(makeJpegEncoder()->encodeJpeg(picture.buffer(7, sequence), 0.72));
        ASSERT_FALSE(spliced.empty());
        ASSERT_EQ(spliced, whole) << "frame " << sequence << " with " << damage.size() << " changed spans";
        std::string why;
        EXPECT_TRUE(decodeStrictly(spliced, size.width, size.height, why)) << why;
      }
      // Small pictures are mostly "most of the picture" and encode whole.
      if (size.height > 64) {
        EXPECT_GT(splices, 0);
      }
    }
  }
}

TEST(JpegSplice, OnlyTheTouchedMcuRowsAreEncoded) {
  Picture picture(kPixelFormat420PlanarFullRange, 1600, 900, 99);
  auto encoder = makeJpegEncoder();
  ASSERT_FALSE(encoder->encodeJpeg(picture.buffer(1, 1), 0.72).empty());
  EXPECT_EQ(encoder->lastEncode().rowsEncoded, 57);
  struct Case {
    const char* what;
    std::vector<RowSpan> damage;
    int rowsEncoded;
  } cases[] = {
      {"a caret's row", {{100, 101}}, 1},
      {"a text line across an MCU boundary", {{410, 470}}, 5},
      {"the last, short MCU row", {{899, 900}}, 1},
      {"two far apart", {{0, 1}, {880, 900}}, 3},
      {"two in one MCU row", {{32, 33}, {40, 41}}, 1},
      {"nothing", {}, 0},
  };
  std::uint64_t sequence = 2;
  for (const auto& c : cases) {
    for (const RowSpan& span : c.damage) picture.paint(span.begin, span.end);
    auto frame = bytes(encoder->encodeJpeg(picture.buffer(1, sequence++, c.damage), 0.72));
    EXPECT_TRUE(encoder->lastEncode().spliced) << c.what;
    EXPECT_EQ(encoder->lastEncode().rowsEncoded, c.rowsEncoded) << c.what;
    EXPECT_EQ(frame, bytes(makeJpegEncoder()->encodeJpeg(picture.buffer(1, 1), 0.72))) << c.what;
  }
}

TEST(JpegSplice, RowsThePictureDoesNotListAsChangedAreTakenFromThePreviousFrame) {
  // The list is the backend's promise; a splice does not look at the other
  // rows at all, which is where its saving comes from.
  Picture picture(kPixelFormat420PlanarFullRange, 64, 160, 5);
  auto encoder = makeJpegEncoder();
  auto first = bytes(encoder->encodeJpeg(picture.buffer(1, 1), 0.72));
  picture.paint(0, 160);
  auto second = bytes(encoder->encodeJpeg(picture.buffer(1, 2, std::vector<RowSpan>{}), 0.72));
  EXPECT_EQ(second, first);
}

TEST(JpegSplice, EncodesWholeWhenThePreviousFrameCannotBeReused) {
  const int width = 320, height = 240;
  const std::vector<RowSpan> caret = {{50, 51}};
  struct Case {
    const char* what;
    // The picture after a first frame of source 1, sequence 1, planes, 0.72.
    std::uint64_t source;
    std::uint64_t sequence;
    double quality;
    std::optional<std::vector<RowSpan>> damage;
    std::uint32_t format = kPixelFormat420PlanarFullRange;
    int height = 240;
  } cases[] = {
      {"a damage that covers everything", 1, 2, 0.72, std::vector<RowSpan>{{0, height}}},
      {"all but one MCU row changed", 1, 2, 0.72, std::vector<RowSpan>{{0, 224}}},
      {"another quality", 1, 2, 0.9, caret},
      {"another source", 2, 2, 0.72, caret},
      {"a skipped picture", 1, 3, 0.72, caret},
      {"the same picture number again", 1, 1, 0.72, caret},
      {"an unnumbered picture", 1, 0, 0.72, caret},
      {"no list of changed rows", 1, 2, 0.72, std::nullopt},
      {"another pixel format", 1, 2, 0.72, caret, kPixelFormat32BGRA},
      {"another size", 1, 2, 0.72, caret, kPixelFormat420PlanarFullRange, 224},
      {"spans out of order", 1, 2, 0.72, std::vector<RowSpan>{{60, 61}, {10, 11}}},
      {"overlapping spans", 1, 2, 0.72, std::vector<RowSpan>{{10, 30}, {20, 40}}},
      {"an empty span", 1, 2, 0.72, std::vector<RowSpan>{{10, 10}}},
      {"a span below the picture", 1, 2, 0.72, std::vector<RowSpan>{{230, 250}}},
      {"a span above the picture", 1, 2, 0.72, std::vector<RowSpan>{{-5, 3}}},
  };
  for (const auto& c : cases) {
    Picture picture(kPixelFormat420PlanarFullRange, width, height, 11);
    auto encoder = makeJpegEncoder();
    ASSERT_FALSE(encoder->encodeJpeg(picture.buffer(1, 1), 0.72).empty()) << c.what;
    Picture next(c.format, width, c.height, 12);
    auto frame = bytes(encoder->encodeJpeg(next.buffer(c.source, c.sequence, c.damage), c.quality));
    EXPECT_FALSE(encoder->lastEncode().spliced) << c.what;
    EXPECT_EQ(encoder->lastEncode().rowsEncoded, encoder->lastEncode().mcuRows) << c.what;
    EXPECT_EQ(frame, bytes(makeJpegEncoder()->encodeJpeg(next.buffer(0, 0), c.quality))) << c.what;
  }
}

TEST(JpegSplice, AStreamSplicesAgainAfterAWholeFrame) {
  Picture picture(kPixelFormat32BGRA, 200, 120, 3);
  auto encoder = makeJpegEncoder();
  ASSERT_FALSE(encoder->encodeJpeg(picture.buffer(4, 1), 0.55).empty());
  picture.paint(0, 120);
  ASSERT_FALSE(encoder->encodeJpeg(picture.buffer(4, 2, std::vector<RowSpan>{{0, 120}}), 0.55).empty());
  EXPECT_FALSE(encoder->lastEncode().spliced);
  picture.paint(70, 75);
  auto frame = bytes(encoder->encodeJpeg(picture.buffer(4, 3, std::vector<RowSpan>{{70, 75}}), 0.55));
  EXPECT_TRUE(encoder->lastEncode().spliced);
  EXPECT_EQ(frame, bytes(makeJpegEncoder()->encodeJpeg(picture.buffer(4, 3), 0.55)));
}

TEST(JpegSplice, APictureItRefusedBreaksTheChain) {
  // The refused picture's changes are not in the last frame, so the next one
  // cannot build on it, whatever its number says.
  Picture picture(kPixelFormat420PlanarFullRange, 96, 96, 8);
  auto encoder = makeJpegEncoder();
  ASSERT_FALSE(encoder->encodeJpeg(picture.buffer(1, 1), 0.72).empty());
  PixelBuffer refused = picture.buffer(1, 2, std::vector<RowSpan>{{0, 16}});
  refused.cb = nullptr;
  EXPECT_TRUE(encoder->encodeJpeg(refused, 0.72).empty());
  EXPECT_EQ(encoder->lastEncode().mcuRows, 0);
  picture.paint(0, 16);
  auto frame = bytes(encoder->encodeJpeg(picture.buffer(1, 2, std::vector<RowSpan>{{0, 16}}), 0.72));
  EXPECT_FALSE(encoder->lastEncode().spliced);
  EXPECT_EQ(frame, bytes(makeJpegEncoder()->encodeJpeg(picture.buffer(1, 2), 0.72)));
}

TEST(JpegSplice, TheStrictDecoderRejectsAMisnumberedRestartMarker) {
  // The check above is only as good as its decoder: one RSTn out of turn,
  // which a lenient decoder would resynchronise past, must fail it.
  Picture picture(kPixelFormat420PlanarFullRange, 32, 64, 21);
  auto jpeg = bytes(makeJpegEncoder()->encodeJpeg(picture.buffer(0, 0), 0.72));
  std::string why;
  ASSERT_TRUE(decodeStrictly(jpeg, 32, 64, why)) << why;
  const std::uint8_t marker[] = {0xFF, 0xD1};
  auto rst1 = std::search(jpeg.begin(), jpeg.end(), std::begin(marker), std::end(marker));
  ASSERT_NE(rst1, jpeg.end());
  rst1[1] = 0xD5;
  EXPECT_FALSE(decodeStrictly(jpeg, 32, 64, why));
  EXPECT_NE(why.find("warned"), std::string::npos) << why;
}

// ---- planes ----------------------------------------------------------------

TEST(JpegSplice, PlanesAreTakenAsTheyAreWithoutAColourConversion) {
  // Full-range Y 76, Cb 85, Cr 255 is pure red.
  const int width = 37, height = 21;  // neither a whole number of MCUs
  const std::size_t stride = 40, chromaStride = 24;
  std::vector<std::uint8_t> luma(stride * 22, 76), cb(chromaStride * 11, 85), cr(chromaStride * 11, 255);
  PixelBuffer picture;
  picture.pixelFormat = kPixelFormat420PlanarFullRange;
  picture.width = width;
  picture.height = height;
  picture.bytesPerRow = stride;
  picture.data = luma.data();
  picture.cb = cb.data();
  picture.cr = cr.data();
  picture.chromaBytesPerRow = chromaStride;
  auto jpeg = bytes(makeJpegEncoder()->encodeJpeg(picture, 0.9));
  std::string why;
  auto decoded = decodeStrictly(jpeg, width, height, why);
  ASSERT_TRUE(decoded) << why;
  for (std::size_t at : {std::size_t{0}, decoded->rgb.size() - 3}) {  // corners, where padding shows
    EXPECT_NEAR(decoded->rgb[at], 254, 4);
    EXPECT_NEAR(decoded->rgb[at + 1], 0, 4);
    EXPECT_NEAR(decoded->rgb[at + 2], 0, 4);
  }
}


// ---- bands -----------------------------------------------------------------

// A frame cut into bands encoded on several threads is the single-thread
// frame, byte for byte, whole or spliced. minBandPixels 1 lets even the
// smallest pictures split, down to one MCU row a band.
TEST(JpegBandsConcurrency, BandedFramesAreTheBytesOfASingleThreadEncode) {
  const Size sizes[] = {{799, 449}, {17, 33}, {40, 16}, {250, 129}, {3, 200}};
  std::uint64_t seed = 100;
  for (int bands : {2, 3, 4}) {
    for (std::uint32_t format : {kPixelFormat420PlanarFullRange, kPixelFormat32BGRA}) {
      for (const Size& size : sizes) {
        SCOPED_TRACE(std::to_string(bands) + " bands, " + formatName(format) + " " + std::to_string(size.width) +
                     "x" + std::to_string(size.height));
        Picture picture(format, size.width, size.height, seed++);
        auto banded = makeJpegEncoder({.maxBands = bands, .minBandPixels = 1});
        auto single = [&](std::uint64_t sequence) {
          return bytes(makeJpegEncoder({.maxBands = 1})->encodeJpeg(picture.buffer(7, sequence), 0.72));
        };
        auto first = bytes(banded->encodeJpeg(picture.buffer(7, 1), 0.72));
        const int mcuRows = (size.height + 15) / 16;
        EXPECT_EQ(banded->lastEncode().bands, std::min(bands, mcuRows));
        ASSERT_EQ(first, single(1));
        std::string why;
        EXPECT_TRUE(decodeStrictly(first, size.width, size.height, why)) << why;
        for (std::uint64_t sequence = 2; sequence <= 6; ++sequence) {
          auto damage = randomDamage(picture.random(), size.height);
          for (const RowSpan& span : damage) picture.paint(span.begin, span.end);
          auto frame = bytes(banded->encodeJpeg(picture.buffer(7, sequence, damage), 0.72));
          ASSERT_FALSE(frame.empty());
          ASSERT_EQ(frame, single(sequence)) << "frame " << sequence << " with " << damage.size() << " changed spans";
          EXPECT_TRUE(decodeStrictly(frame, size.width, size.height, why)) << why;
        }
      }
    }
  }
}

// A frame is cut into bands by the work its rows are worth: their pixels,
// and the bytes they coded to in the previous frame, where the previous
// frame is of the same size.
TEST(JpegBandsConcurrency, OnlyFramesWorthItAreCut) {
  struct Case {
    const char* what;
    JpegEncoderOptions options;
    std::optional<bool> noiseBefore;  // a first whole frame, of noise or flat
    std::optional<std::vector<RowSpan>> damage;  // then these rows of noise, or all of it whole
    int bands;
  } cases[] = {
      {"a first frame: its pixels alone, one band", {.maxBands = 4}, std::nullopt, std::nullopt, 1},
      {"a frame after a flat one", {.maxBands = 4}, false, std::nullopt, 1},
      {"a frame after noise", {.maxBands = 4}, true, std::nullopt, 4},
      {"a frame after noise, one band allowed", {.maxBands = 1}, true, std::nullopt, 1},
      {"a first frame, bands of a third of it", {.maxBands = 4, .minBandPixels = 1920 * 360}, std::nullopt,
       std::nullopt, 3},
      {"a caret's row after noise", {.maxBands = 4}, true, std::vector<RowSpan>{{500, 501}}, 1},
      {"two MCU rows, one band a row", {.maxBands = 4, .minBandPixels = 1}, false,
       std::vector<RowSpan>{{0, 1}, {40, 41}}, 2},
      {"half the screen, where noise was", {.maxBands = 4}, true, std::vector<RowSpan>{{0, 540}}, 2},
      {"half the screen, where it was flat", {.maxBands = 4}, false, std::vector<RowSpan>{{0, 540}}, 1},
  };
  for (const auto& c : cases) {
    Picture picture(kPixelFormat420PlanarFullRange, 1920, 1080, 42);
    auto encoder = makeJpegEncoder(c.options);
    std::uint64_t sequence = 1;
    if (c.noiseBefore) {
      picture.paint(0, 1080, *c.noiseBefore);
      ASSERT_FALSE(encoder->encodeJpeg(picture.buffer(1, sequence++), 0.72).empty()) << c.what;
    }
    if (c.damage) {
      for (const RowSpan& span : *c.damage) picture.paint(span.begin, span.end, true);
      ASSERT_FALSE(encoder->encodeJpeg(picture.buffer(1, sequence, c.damage), 0.72).empty()) << c.what;
      EXPECT_TRUE(encoder->lastEncode().spliced) << c.what;
    } else {
      ASSERT_FALSE(encoder->encodeJpeg(picture.buffer(1, sequence), 0.72).empty()) << c.what;
      EXPECT_FALSE(encoder->lastEncode().spliced) << c.what;
    }
    EXPECT_EQ(encoder->lastEncode().bands, c.bands) << c.what;
  }
}

TEST(JpegBandsConcurrency, EncodersOnSeveralThreadsKeepToTheirOwnBands) {
  // Each channel has its encoder and so its own workers; frames of several
  // channels at once must not mix.
  std::vector<std::thread> channels;
  std::vector<int> mismatches(3, 0);
  for (int t = 0; t < 3; ++t) {
    channels.emplace_back([t, &mismatches] {
      Picture picture(kPixelFormat32BGRA, 640, 480, 300 + static_cast<std::uint64_t>(t));
      auto banded = makeJpegEncoder({.maxBands = 3, .minBandPixels = 1});
      for (std::uint64_t sequence = 1; sequence <= 6; ++sequence) {
        picture.paint(0, 480);
        auto frame = bytes(banded->encodeJpeg(picture.buffer(1, sequence), 0.55));
        if (frame != bytes(makeJpegEncoder({.maxBands = 1})->encodeJpeg(picture.buffer(1, sequence), 0.55)))
          ++mismatches[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& c : channels) c.join();
  EXPECT_EQ(mismatches, std::vector<int>(3, 0));
}

TEST(JpegBandsConcurrency, APictureItRefusesLeavesTheWorkersReady) {
  Picture picture(kPixelFormat420PlanarFullRange, 320, 240, 77);
  auto encoder = makeJpegEncoder({.maxBands = 4, .minBandPixels = 1});
  ASSERT_FALSE(encoder->encodeJpeg(picture.buffer(1, 1), 0.72).empty());
  PixelBuffer refused = picture.buffer(1, 2);
  refused.cr = nullptr;
  EXPECT_TRUE(encoder->encodeJpeg(refused, 0.72).empty());
  auto frame = bytes(encoder->encodeJpeg(picture.buffer(1, 3), 0.72));
  EXPECT_EQ(encoder->lastEncode().bands, 4);
  EXPECT_EQ(frame, bytes(makeJpegEncoder({.maxBands = 1})->encodeJpeg(picture.buffer(1, 3), 0.72)));
}

}  // namespace
}  // namespace jpeg_splice_test
}  // namespace corvane::platform
