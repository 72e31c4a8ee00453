#include "platform/frames/frame_pipeline.hpp"

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "tests/support/scale_quality.hpp"

namespace corvane::platform::frames {
namespace {

using Bgrx = corvane::testing::TestPicture;
using corvane::testing::lumaOf;
using corvane::testing::referenceLuma;

// What is hard to scale, with a fourth byte that a grab leaves undefined.
Bgrx testPicture(std::uint32_t width, std::uint32_t height) { return corvane::testing::hardPicture(width, height, 0x5a); }

double psnr(double squaredError, std::size_t count) {
  const double mse = squaredError / static_cast<double>(count);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

double lumaPsnr(const PixelBuffer& frame, const std::vector<double>& reference) {
  double error = 0;
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      const double d = frame.data[frame.bytesPerRow * y + x] - reference[static_cast<std::size_t>(y) * frame.width + x];
      error += d * d;
    }
  }
  return psnr(error, static_cast<std::size_t>(frame.width) * frame.height);
}

SourcePicture sourceOf(const Bgrx& p, std::optional<std::vector<RowSpan>> changed = std::nullopt) {
  SourcePicture s;
  s.pixels = p.bgrx.data();
  s.width = p.width;
  s.height = p.height;
  s.stride = p.stride();
  s.changedRows = std::move(changed);
  return s;
}

// The rows of each plane as the layout holds them, padding included.
struct PlaneBytes {
  std::vector<std::uint8_t> y, cb, cr;
  friend bool operator==(const PlaneBytes&, const PlaneBytes&) = default;
};
PlaneBytes bytesOf(const PixelBuffer& f) {
  const std::uint32_t w = static_cast<std::uint32_t>(f.width), h = static_cast<std::uint32_t>(f.height);
  const PlaneLayout l = planeLayout(w, h);
  PlaneBytes b;
  b.y.assign(f.data, f.data + l.lumaStride * ((h + 1) / 2 * 2));
  b.cb.assign(f.cb, f.cb + l.chromaStride * ((h + 1) / 2));
  b.cr.assign(f.cr, f.cr + l.chromaStride * ((h + 1) / 2));
  return b;
}

// Whether luma row `row` (and its chroma row) lies in the spans.
bool inSpans(const std::vector<RowSpan>& spans, int row) {
  return std::any_of(spans.begin(), spans.end(), [&](const RowSpan& s) { return row >= s.begin && row < s.end; });
}

TEST(FramePipeline, ScaledPlanesMatchAFloatTentAndDecodeToThePicture) {
  const Bgrx src = testPicture(1920, 1080);
  FramePipeline pipeline;
  auto frame = pipeline.process(sourceOf(src), 1600, 900);
  ASSERT_TRUE(frame);
  const PixelBuffer& f = frame->pixels;
  EXPECT_EQ(f.pixelFormat, kPixelFormat420PlanarFullRange);
  EXPECT_EQ(f.width, 1600);
  EXPECT_EQ(f.height, 900);
  EXPECT_EQ(f.sequence, 1u);
  EXPECT_FALSE(f.changedRows);
  const double quality = lumaPsnr(f, referenceLuma(src, 1600, 900));
  RecordProperty("luma_psnr_db", std::to_string(quality));
  EXPECT_GE(quality, 40.0);

  // Encoded as the planes are and decoded again: the picture's colours, within
  // what 4:2:0 at quality 90 keeps of 1-pixel cells.
  tjhandle enc = tjInitCompress();
  tjhandle dec = tjInitDecompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const unsigned char* planes[3] = {f.data, f.cb, f.cr};
  const int strides[3] = {static_cast<int>(f.bytesPerRow), static_cast<int>(f.chromaBytesPerRow),
                          static_cast<int>(f.chromaBytesPerRow)};
  ASSERT_EQ(tjCompressFromYUVPlanes(enc, planes, f.width, strides, f.height, TJSAMP_420, &jpeg, &size, 90, 0), 0);
  std::vector<std::uint8_t> rgb(std::size_t{1600} * 900 * 3);
  ASSERT_EQ(tjDecompress2(dec, jpeg, size, rgb.data(), 1600, 0, 900, TJPF_RGB, 0), 0);
  tjFree(jpeg);
  tjDestroy(enc);
  tjDestroy(dec);
  // Against the same float tent of each colour of the picture.
  double error = 0;
  for (int channel = 0; channel < 3; ++channel) {
    Bgrx grey{src.width, src.height, src.bgrx};
    for (std::size_t i = 0; i < grey.bgrx.size(); i += 4) {
      grey.bgrx[i] = grey.bgrx[i + 1] = grey.bgrx[i + 2] = src.bgrx[i + 2 - channel];
    }
    const auto ref = referenceLuma(grey, 1600, 900);
    for (std::size_t i = 0; i < ref.size(); ++i) {
      const double d = rgb[i * 3 + channel] - ref[i];
      error += d * d;
    }
  }
  EXPECT_GE(psnr(error, std::size_t{1600} * 900 * 3), 26.0);
}

TEST(FramePipeline, PlanesAtAnySizeAreLaidOutEvenWithTheEdgeRepeated) {
  struct Case {
    std::uint32_t srcW, srcH, w, h;
  } cases[] = {{1366, 768, 1365, 767}, {1, 1, 1, 1}, {1, 1, 3, 3}, {7, 5, 3, 3},
               {33, 17, 33, 17},       {2, 9, 1, 1}, {640, 480, 321, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.srcW << "x" << c.srcH << " -> " << c.w << "x" << c.h);
    Bgrx src = testPicture(c.srcW, c.srcH);
    FramePipeline pipeline;
    auto frame = pipeline.process(sourceOf(src), c.w, c.h);
    ASSERT_TRUE(frame);
    const PixelBuffer& f = frame->pixels;
    const PlaneLayout l = planeLayout(c.w, c.h);
    EXPECT_EQ(f.bytesPerRow, std::size_t{(c.w + 1) / 2 * 2});
    EXPECT_EQ(f.chromaBytesPerRow, std::size_t{(c.w + 1) / 2});
    EXPECT_EQ(f.cb, f.data + l.cbOffset);
    EXPECT_EQ(f.cr, f.data + l.crOffset);
    const std::vector<double> ref = referenceLuma(src, c.w, c.h);
    EXPECT_GE(lumaPsnr(f, ref), 38.0);
    for (std::uint32_t y = 0; y < c.h; ++y) {
      if (c.w % 2) {
        EXPECT_EQ(f.data[f.bytesPerRow * y + c.w], f.data[f.bytesPerRow * y + c.w - 1]) << y;
      }
    }
    if (c.h % 2) {
      EXPECT_EQ(0, std::memcmp(f.data + f.bytesPerRow * c.h, f.data + f.bytesPerRow * (c.h - 1), f.bytesPerRow));
    }
  }
}

TEST(FramePipeline, AFlatColourStaysExactlyFlatInEveryPlane) {
  Bgrx src{1366, 768, std::vector<std::uint8_t>(std::size_t{1366} * 768 * 4)};
  for (std::size_t i = 0; i < src.bgrx.size(); i += 4) {
    src.bgrx[i] = 40;  // B
    src.bgrx[i + 1] = 200;
    src.bgrx[i + 2] = 90;
  }
  FramePipeline pipeline;
  auto frame = pipeline.process(sourceOf(src), 1365, 767);
  ASSERT_TRUE(frame);
  const PlaneBytes b = bytesOf(frame->pixels);
  for (const auto* plane : {&b.y, &b.cb, &b.cr}) {
    EXPECT_TRUE(std::all_of(plane->begin(), plane->end(), [&](std::uint8_t v) { return v == plane->front(); }));
  }
  // Full-range JFIF: Y = 0.299 R + 0.587 G + 0.114 B.
  EXPECT_NEAR(b.y.front(), 0.299 * 90 + 0.587 * 200 + 0.114 * 40, 1.0);
}

// Re-made rows must be those a whole scale of the same picture gives, every
// other row the previous picture's: the contract an encoder splices on.
TEST(FramePipeline, APartialRescaleEqualsAWholeScaleOfTheSamePicture) {
  struct Case {
    std::uint32_t srcW, srcH, w, h;
  } cases[] = {{1920, 1080, 1600, 900}, {1366, 768, 1365, 767}, {400, 300, 400, 300},
               {640, 480, 320, 240},    {100, 90, 250, 225},    {1920, 1080, 640, 359}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.srcW << "x" << c.srcH << " -> " << c.w << "x" << c.h);
    std::minstd_rand random(c.srcW * 31 + c.h);
    Bgrx picture = testPicture(c.srcW, c.srcH);
    FramePipeline partial;
    auto previous = partial.process(sourceOf(picture), c.w, c.h);
    ASSERT_TRUE(previous);
    for (int round = 0; round < 6; ++round) {
      // A few bands of rows change: a caret, a line of text, a dragged window.
      std::vector<RowSpan> damage;
      const int bands = 1 + static_cast<int>(random() % 3);
      for (int i = 0; i < bands; ++i) {
        const int top = static_cast<int>(random() % c.srcH);
        const int rows = 1 + static_cast<int>(random() % std::max(1u, c.srcH / (round == 5 ? 1 : 8)));
        const int bottom = std::min<int>(static_cast<int>(c.srcH), top + rows);
        damage.push_back({top, bottom});
        const auto left = static_cast<std::uint32_t>(random() % c.srcW);
        const auto right = std::min(c.srcW, left + 1 + static_cast<std::uint32_t>(random() % 300));
        for (int y = top; y < bottom; ++y) {
          for (std::uint32_t x = left; x < right; ++x) {
            std::uint8_t* px = picture.at(x, static_cast<std::uint32_t>(y));
            px[0] = static_cast<std::uint8_t>(random());
            px[1] = static_cast<std::uint8_t>(px[1] ^ 0xff);
            px[2] = static_cast<std::uint8_t>(x + static_cast<std::uint32_t>(y) * 3);
          }
        }
      }
      auto next = partial.process(sourceOf(picture, damage), c.w, c.h);
      ASSERT_TRUE(next);
      ASSERT_TRUE(next->pixels.changedRows);
      const auto& spans = *next->pixels.changedRows;
      for (std::size_t i = 0; i < spans.size(); ++i) {
        EXPECT_LT(spans[i].begin, spans[i].end);
        if (i > 0) {
          EXPECT_LT(spans[i - 1].end, spans[i].begin);
        }
      }
      FramePipeline fresh;
      auto whole = fresh.process(sourceOf(picture), c.w, c.h);
      ASSERT_TRUE(whole);
      EXPECT_EQ(bytesOf(next->pixels), bytesOf(whole->pixels)) << "round " << round;
      // Rows outside the list are the previous picture's.
      const PlaneBytes now = bytesOf(next->pixels), before = bytesOf(previous->pixels);
      const std::size_t ls = next->pixels.bytesPerRow, cs = next->pixels.chromaBytesPerRow;
      for (int y = 0; y < static_cast<int>(c.h); ++y) {
        if (inSpans(spans, y)) continue;
        ASSERT_EQ(0, std::memcmp(&now.y[ls * y], &before.y[ls * y], ls)) << "row " << y;
        ASSERT_EQ(0, std::memcmp(&now.cb[cs * (y / 2)], &before.cb[cs * (y / 2)], cs)) << "row " << y;
        ASSERT_EQ(0, std::memcmp(&now.cr[cs * (y / 2)], &before.cr[cs * (y / 2)], cs)) << "row " << y;
      }
      previous = std::move(next);
    }
  }
}

TEST(FramePipeline, ChangedRowsFollowTheDamageAndItsFootprint) {
  Bgrx picture = testPicture(1920, 1080);
  FramePipeline pipeline;
  ASSERT_TRUE(pipeline.process(sourceOf(picture), 1600, 900));
  struct Case {
    const char* what;
    std::vector<RowSpan> damage;
    std::optional<std::vector<RowSpan>> want;  // none: only checked for being present and small
  } cases[] = {
      {"nothing", {}, std::vector<RowSpan>{}},
      {"everything", {{0, 1080}}, std::vector<RowSpan>{{0, 900}}},
      {"past the picture", {{-20, -1}, {1080, 2000}}, std::vector<RowSpan>{}},
      {"a line of text", {{500, 516}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto frame = pipeline.process(sourceOf(picture, c.damage), 1600, 900);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(frame->pixels.changedRows);
    if (c.want) {
      EXPECT_EQ(*frame->pixels.changedRows, *c.want);
    } else {
      // 16 rows at 1.2x with a 4-row tent: about 16 output rows, in pairs.
      ASSERT_EQ(frame->pixels.changedRows->size(), 1u);
      const RowSpan got = frame->pixels.changedRows->front();
      EXPECT_LE(got.begin, 500 * 900 / 1080);
      EXPECT_GE(got.end, 516 * 900 / 1080);
      EXPECT_LE(got.end - got.begin, 20);
    }
  }
}

TEST(FramePipeline, PicturesAreNumberedAndSayWhenTheyDoNotFollowThePrevious) {
  const Bgrx picture = testPicture(320, 200);
  FramePipeline a, b;
  EXPECT_NE(a.source(), b.source());
  auto first = a.process(sourceOf(picture, std::vector<RowSpan>{{0, 1}}), 160, 100);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->pixels.changedRows) << "a first picture follows none";
  EXPECT_EQ(first->pixels.source, a.source());
  struct Step {
    const char* what;
    std::uint32_t w, h;
    bool reset;
    bool follows;
  } steps[] = {{"same size", 160, 100, false, true},
               {"new size", 161, 101, false, false},
               {"again", 161, 101, false, true},
               {"after a reset", 161, 101, true, false}};
  std::uint64_t sequence = first->pixels.sequence;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.reset) a.reset();
    auto frame = a.process(sourceOf(picture, std::vector<RowSpan>{}), s.w, s.h);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->pixels.sequence, ++sequence);
    EXPECT_EQ(frame->pixels.changedRows.has_value(), s.follows);
  }
}

TEST(FramePipeline, BadInputIsRefusedAndTheNextPictureIsWhole) {
  const Bgrx picture = testPicture(64, 48);
  struct Case {
    const char* what;
    SourcePicture source;
    std::uint32_t w, h;
  };
  SourcePicture noPixels = sourceOf(picture);
  noPixels.pixels = nullptr;
  SourcePicture narrowStride = sourceOf(picture);
  narrowStride.stride = 63 * 4;
  SourcePicture empty = sourceOf(picture);
  empty.height = 0;
  SourcePicture cursorWithoutPixels = sourceOf(picture);
  cursorWithoutPixels.cursor = CursorPicture{0, 0, 4, 4, nullptr};
  const Case cases[] = {{"no pixels", noPixels, 32, 24},       {"rows overlap", narrowStride, 32, 24},
                        {"no rows", empty, 32, 24},            {"zero width out", sourceOf(picture), 0, 24},
                        {"too tall out", sourceOf(picture), 32, 16385},
                        {"a cursor without pixels", cursorWithoutPixels, 32, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FramePipeline pipeline;
    ASSERT_TRUE(pipeline.process(sourceOf(picture), 32, 24));
    EXPECT_FALSE(pipeline.process(c.source, c.w, c.h));
    auto next = pipeline.process(sourceOf(picture, std::vector<RowSpan>{}), 32, 24);
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->pixels.changedRows);
  }
}

// Premultiplied "over", as the screen shows the pointer.
void blendReference(Bgrx& p, const CursorPicture& c) {
  for (std::uint32_t row = 0; row < c.height; ++row) {
    for (std::uint32_t col = 0; col < c.width; ++col) {
      const std::int64_t x = std::int64_t{c.left} + col, y = std::int64_t{c.top} + row;
      if (x < 0 || y < 0 || x >= p.width || y >= p.height) continue;
      const std::uint32_t s = c.argb[std::size_t{row} * c.width + col];
      const std::uint32_t a = s >> 24;
      std::uint8_t* d = p.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
      for (int ch = 0; ch < 3; ++ch) {
        d[ch] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((s >> (8 * ch)) & 0xff) + (d[ch] * (255 - a) + 127) / 255));
      }
    }
  }
}

TEST(FramePipeline, TheCursorIsDrawnExactlyUpToTheEdgesAndItsRowsCountAsChanged) {
  // A 12x19 arrow-like pointer: opaque black edge, white inside, a soft shadow.
  std::vector<std::uint32_t> arrow(12 * 19);
  for (std::uint32_t y = 0; y < 19; ++y) {
    for (std::uint32_t x = 0; x < 12; ++x) {
      std::uint32_t& px = arrow[y * 12 + x];
      if (x > y) px = 0;
      else if (x == 0 || x == y) px = 0xff000000;
      else if (x + 1 == y) px = 0x80000000;  // half-transparent black, premultiplied
      else px = 0xffffffff;
    }
  }
  const Bgrx screen = testPicture(1366, 768);
  struct Case {
    const char* what;
    std::int32_t left, top;
  } cases[] = {{"top left, partly outside", -5, -7},    {"bottom right, partly outside", 1360, 760},
               {"right edge", 1361, 300},              {"inside", 600, 401},
               {"wholly outside", -40, 900},           {"on an odd row at the bottom", 20, 767}};
  // Scaled, and at the grab's own size (converted straight into the output).
  struct Size {
    std::uint32_t w, h;
  } const sizes[] = {{1365, 767}, {1366, 768}};
  for (const Size& out : sizes) {
    SCOPED_TRACE(::testing::Message() << "to " << out.w << "x" << out.h);
    FramePipeline moving;
    ASSERT_TRUE(moving.process(sourceOf(screen), out.w, out.h));
    std::optional<CursorPicture> before;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const CursorPicture cursor{c.left, c.top, 12, 19, arrow.data()};
      SourcePicture withCursor = sourceOf(screen, std::vector<RowSpan>{});
      withCursor.cursor = cursor;
      auto frame = moving.process(withCursor, out.w, out.h);
      ASSERT_TRUE(frame);
      // As if the screen itself showed it.
      Bgrx drawn = screen;
      blendReference(drawn, cursor);
      FramePipeline fresh;
      auto want = fresh.process(sourceOf(drawn), out.w, out.h);
      ASSERT_TRUE(want);
      EXPECT_EQ(bytesOf(frame->pixels), bytesOf(want->pixels));
      // The grab itself is left as the screen is.
      EXPECT_EQ(screen.bgrx, testPicture(1366, 768).bgrx);
      // Where it was and where it is are both in the list.
      ASSERT_TRUE(frame->pixels.changedRows);
      for (const auto& at : {std::optional<CursorPicture>(cursor), before}) {
        if (!at || at->top + 19 <= 0 || at->top >= 768) continue;
        const int middle = std::clamp(at->top + 9, 0, 767) * static_cast<int>(out.h) / 768;
        EXPECT_TRUE(inSpans(*frame->pixels.changedRows, middle)) << middle;
      }
      before = cursor;
    }
    // The same pointer in the same place changes nothing.
    SourcePicture still = sourceOf(screen, std::vector<RowSpan>{});
    still.cursor = before;
    auto frame = moving.process(still, out.w, out.h);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->pixels.changedRows, std::vector<RowSpan>{});
  }
}

// The wide and the narrow SIMD paths (and the scalar tails) give the same
// bytes, whichever the machine running the tests takes by default.
TEST(FramePipeline, EveryInstructionSetGivesTheSameBytes) {
  struct Case {
    std::uint32_t srcW, srcH, w, h;
  } cases[] = {{1920, 1080, 1600, 900}, {1920, 1080, 1280, 720}, {1366, 768, 1365, 767}, {2560, 1440, 1600, 900},
               {1920, 1080, 640, 360},  {37, 23, 35, 21},       {300, 200, 700, 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.srcW << "x" << c.srcH << " -> " << c.w << "x" << c.h);
    const Bgrx src = testPicture(c.srcW, c.srcH);
    FramePipeline wide, narrow;
    auto a = wide.process(sourceOf(src), c.w, c.h);
    allowAvx2(false);
    auto b = narrow.process(sourceOf(src), c.w, c.h);
    allowAvx2(true);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(bytesOf(a->pixels), bytesOf(b->pixels));
  }
}

TEST(FramePipeline, APictureTheConsumerStillHoldsIsNeverWrittenAgain) {
  Bgrx picture = testPicture(800, 600);
  FramePipeline pipeline;
  std::vector<Frame> held;
  std::vector<PlaneBytes> asDelivered;
  for (int i = 0; i < 8; ++i) {
    for (std::uint32_t y = 100; y < 140; ++y) picture.at(static_cast<std::uint32_t>(i * 50), y)[1] ^= 0xff;
    auto frame = pipeline.process(sourceOf(picture, std::vector<RowSpan>{{100, 140}}), 640, 480);
    ASSERT_TRUE(frame);
    asDelivered.push_back(bytesOf(frame->pixels));
    held.push_back(std::move(*frame));
    // Let the oldest go now and then, so buffers come back to the pool.
    if (i % 3 == 2) {
      held.erase(held.begin());
      asDelivered.erase(asDelivered.begin());
    }
    for (std::size_t k = 0; k < held.size(); ++k) EXPECT_EQ(bytesOf(held[k].pixels), asDelivered[k]) << i << "/" << k;
  }
}

}  // namespace
}  // namespace corvane::platform::frames

namespace corvane::platform::frames {
namespace {

// Buffers come back to the pipeline in whatever order the consumer lets them
// go, holding pictures of several ages, across a new size and a reset; each
// picture must still be whole and right.
TEST(FramePipeline, BuffersRecycledOutOfOrderStillGiveThePictureWhole) {
  Bgrx picture = testPicture(640, 360);
  FramePipeline pipeline;
  std::minstd_rand random(7);
  std::vector<Frame> held;
  std::uint32_t w = 480, h = 270;
  ASSERT_TRUE(pipeline.process(sourceOf(picture), w, h));
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    if (round == 15) w = 481, h = 271;  // a new size: what buffers hold is of no use
    if (round == 28) pipeline.reset();
    // A band of rows changes; now and then none does.
    std::vector<RowSpan> damage;
    if (round % 5 != 4) {
      const int top = static_cast<int>(random() % 340);
      const int bottom = top + 1 + static_cast<int>(random() % 20);
      damage.push_back({top, bottom});
      for (int y = top; y < bottom; ++y) {
        for (std::uint32_t x = 0; x < 640; x += 3) picture.at(x, static_cast<std::uint32_t>(y))[1] += 77;
      }
    }
    auto frame = pipeline.process(sourceOf(picture, damage), w, h);
    ASSERT_TRUE(frame);
    FramePipeline fresh;
    auto whole = fresh.process(sourceOf(picture), w, h);
    ASSERT_TRUE(whole);
    ASSERT_EQ(bytesOf(frame->pixels), bytesOf(whole->pixels));
    held.push_back(std::move(*frame));
    // Let go of any of the held pictures, or of none, in any order.
    while (!held.empty() && random() % 3 != 0) held.erase(held.begin() + static_cast<long>(random() % held.size()));
    if (held.size() > 6) held.erase(held.begin());
  }
}

}  // namespace
}  // namespace corvane::platform::frames
