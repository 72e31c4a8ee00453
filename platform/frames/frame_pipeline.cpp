#include "platform/frames/frame_pipeline.hpp"

#include <libyuv/convert_from_argb.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define CORVANE_FRAMES_AVX2 1
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace corvane::platform::frames {

namespace {
constexpr int kWeightBits = 14;
constexpr std::uint32_t kMaxSide = 16384;
constexpr std::uint32_t kMaxSourceSide = 32767;

std::uint32_t half(std::uint32_t n) { return n / 2 + n % 2; }

std::uint64_t nextSource() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

bool sameCursor(const std::optional<CursorPicture>& a, const std::vector<std::uint32_t>& aPixels,
                const std::optional<CursorPicture>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->left != b->left || a->top != b->top || a->width != b->width || a->height != b->height) return false;
  const std::size_t count = std::size_t{b->width} * b->height;
  if (count == 0) return true;
  return b->argb != nullptr && aPixels.size() == count &&
         std::memcmp(aPixels.data(), b->argb, count * sizeof(std::uint32_t)) == 0;
}

// Rows [top, top + height) clipped to the picture.
RowSpan cursorRows(const CursorPicture& c, std::uint32_t pictureHeight) {
  const std::int64_t top = std::clamp<std::int64_t>(c.top, 0, pictureHeight);
  const std::int64_t bottom = std::clamp<std::int64_t>(std::int64_t{c.top} + c.height, 0, pictureHeight);
  return {static_cast<int>(top), static_cast<int>(bottom)};
}

// Premultiplied "over" into the BGRX rows [firstRow, firstRow + rows) held at
// `rowsData`; the pointer's parts outside them or the picture are clipped.
void blendCursor(const CursorPicture& c, std::uint8_t* rowsData, std::size_t stride, std::uint32_t pictureWidth,
                 std::uint32_t firstRow, std::uint32_t rows) {
  if (c.argb == nullptr) return;
  for (std::uint32_t row = 0; row < c.height; ++row) {
    const std::int64_t y = std::int64_t{c.top} + row - firstRow;
    if (y < 0 || y >= rows) continue;
    auto* out = rowsData + static_cast<std::size_t>(y) * stride;
    for (std::uint32_t col = 0; col < c.width; ++col) {
      const std::int64_t x = std::int64_t{c.left} + col;
      if (x < 0 || x >= pictureWidth) continue;
      const std::uint32_t src = c.argb[std::size_t{row} * c.width + col];
      const std::uint32_t alpha = src >> 24;
      if (alpha == 0) continue;
      std::uint8_t* dst = out + static_cast<std::size_t>(x) * 4;
      for (int channel = 0; channel < 3; ++channel) {
        const std::uint32_t s = (src >> (8 * channel)) & 0xff;
        const std::uint32_t d = dst[channel];
        dst[channel] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, s + (d * (255 - alpha) + 127) / 255));
      }
    }
  }
}

#if defined(CORVANE_FRAMES_AVX2)
// The same filters sixteen samples to a 256-bit register where the processor
// has AVX2 (chosen at run time: the build targets plain x86-64). Each returns
// how far it got; the SSE2 and scalar loops finish the row.
std::atomic<bool> avx2Allowed{true};
bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have && avx2Allowed.load(std::memory_order_relaxed);
}

__attribute__((target("avx2"))) std::uint32_t downAvx2(const std::uint8_t* const* rowA,
                                                       const std::uint8_t* const* rowB,
                                                       const std::uint32_t* weightPairs, std::uint32_t pairs,
                                                       std::uint32_t width, std::uint16_t* column) {
  const __m256i round = _mm256_set1_epi32(1 << 7);
  std::uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    __m256i lo = round, hi = round;
    for (std::uint32_t p = 0; p < pairs; ++p) {
      const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rowA[p] + x)));
      const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rowB[p] + x)));
      const __m256i w = _mm256_set1_epi32(static_cast<int>(weightPairs[p]));
      // Columns 0-3 and 8-11, then 4-7 and 12-15; the pack below puts them
      // back in order.
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), w));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), w));
    }
    const __m256i words = _mm256_packs_epi32(_mm256_srai_epi32(lo, 8), _mm256_srai_epi32(hi, 8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(column + x), words);
  }
  return x;
}

__attribute__((target("avx2"))) std::uint32_t acrossFourTapsAvx2(const std::uint16_t* column,
                                                                 const std::uint32_t* start, const std::int16_t* w4,
                                                                 std::uint32_t width, std::uint8_t* out) {
  const __m256i round = _mm256_set1_epi32(1 << (kWeightBits + 5));
  std::uint32_t ox = 0;
  for (; ox + 8 <= width; ox += 8) {
    __m256i sums[2];
    for (int half = 0; half < 2; ++half) {
      const std::uint32_t i = ox + static_cast<std::uint32_t>(half) * 4;
      const __m128i a = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(column + start[i])),
                                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(column + start[i + 1])));
      const __m128i b =
          _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(column + start[i + 2])),
                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(column + start[i + 3])));
      const __m256i samples = _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
      sums[half] = _mm256_madd_epi16(samples, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w4 + i * 4)));
    }
    // Outputs 0 1 4 5 | 2 3 6 7, put in order.
    __m256i sum = _mm256_permute4x64_epi64(_mm256_hadd_epi32(sums[0], sums[1]), _MM_SHUFFLE(3, 1, 2, 0));
    sum = _mm256_srai_epi32(_mm256_add_epi32(sum, round), kWeightBits + 6);
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + ox), _mm_packus_epi16(words, words));
  }
  return ox;
}
#endif

#if defined(CORVANE_FRAMES_AVX2)
// Eight outputs from two loads: each window of eight source samples is
// spread into the taps of its four outputs by a byte shuffle, so no sample is
// loaded one by one.
__attribute__((target("avx2"))) std::uint32_t acrossWindowsAvx2(const std::uint16_t* column, const FilterAxis& axis,
                                                                std::uint8_t* out) {
  const __m256i round = _mm256_set1_epi32(1 << (kWeightBits + 5));
  const std::uint32_t blocks = axis.to / 8;
  const std::uint32_t* starts = axis.windowStart.data();
  const std::uint8_t* shuffles = axis.windowShuffle.data();
  const std::int16_t* weights = axis.windowWeights.data();
  for (std::uint32_t b = 0; b < blocks; ++b) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(column + starts[b * 2]));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(column + starts[b * 2 + 1]));
    const __m256i windows = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    const auto* shuffle = reinterpret_cast<const __m256i*>(shuffles + std::size_t{b} * 64);
    const auto* weight = reinterpret_cast<const __m256i*>(weights + std::size_t{b} * 32);
    const __m256i a = _mm256_madd_epi16(_mm256_shuffle_epi8(windows, _mm256_loadu_si256(shuffle)),
                                        _mm256_loadu_si256(weight));
    const __m256i c = _mm256_madd_epi16(_mm256_shuffle_epi8(windows, _mm256_loadu_si256(shuffle + 1)),
                                        _mm256_loadu_si256(weight + 1));
    __m256i sum = _mm256_hadd_epi32(a, c);  // outputs 0 1 2 3 | 4 5 6 7
    sum = _mm256_srai_epi32(_mm256_add_epi32(sum, round), kWeightBits + 6);
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + b * 8), _mm_packus_epi16(words, words));
  }
  return blocks * 8;
}
#endif

// Whether any of [begin, end) is set, from prefix counts.
bool anyIn(const std::vector<std::uint32_t>& prefix, std::uint32_t begin, std::uint32_t end) {
  return prefix[end] != prefix[begin];
}

void prefixCounts(const std::vector<std::uint8_t>& marks, std::vector<std::uint32_t>& prefix) {
  prefix.assign(marks.size() + 1, 0);
  for (std::size_t i = 0; i < marks.size(); ++i) prefix[i + 1] = prefix[i] + (marks[i] != 0);
}
}  // namespace

void allowAvx2(bool allowed) {
#if defined(CORVANE_FRAMES_AVX2)
  avx2Allowed.store(allowed, std::memory_order_relaxed);
#else
  (void)allowed;
#endif
}

PlaneLayout planeLayout(std::uint32_t width, std::uint32_t height) {
  PlaneLayout l;
  l.width = width;
  l.height = height;
  l.lumaStride = std::size_t{half(width)} * 2;
  l.chromaStride = half(width);
  l.cbOffset = l.lumaStride * half(height) * 2;
  l.crOffset = l.cbOffset + l.chromaStride * half(height);
  l.bytes = l.crOffset + l.chromaStride * half(height);
  return l;
}

void FilterAxis::prepare(std::uint32_t from_, std::uint32_t to_) {
  if (from == from_ && to == to_) return;
  from = from_;
  to = to_;
  // The tent's radius is the reduction (one source sample when enlarging),
  // so every source sample contributes to the outputs around it.
  const double scale = static_cast<double>(from) / to;
  const double radius = std::max(scale, 1.0);
  taps = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::ceil(2 * radius)) + 1, from);
  stride = taps <= 8 ? 8 : taps;
  start.assign(to, 0);
  weights.assign(std::size_t{to} * stride, 0);
  std::vector<double> w(taps);
  for (std::uint32_t i = 0; i < to; ++i) {
    const double centre = (i + 0.5) * scale - 0.5;
    const auto first = static_cast<std::int64_t>(std::floor(centre - radius)) + 1;
    const std::int64_t begin = std::clamp<std::int64_t>(first, 0, std::int64_t{from} - taps);
    std::fill(w.begin(), w.end(), 0.0);
    double total = 0;
    for (std::int64_t j = first; j <= static_cast<std::int64_t>(std::ceil(centre + radius)); ++j) {
      const double weight = 1.0 - std::abs(static_cast<double>(j) - centre) / radius;
      if (weight <= 0) continue;
      // Past the edge the edge sample repeats.
      const std::int64_t at = std::clamp<std::int64_t>(j, 0, std::int64_t{from} - 1) - begin;
      w[static_cast<std::size_t>(std::clamp<std::int64_t>(at, 0, taps - 1))] += weight;
      total += weight;
    }
    start[i] = static_cast<std::uint32_t>(begin);
    std::int16_t* out = &weights[std::size_t{i} * stride];
    std::int32_t sum = 0;
    std::uint32_t largest = 0;
    for (std::uint32_t k = 0; k < taps; ++k) {
      out[k] = static_cast<std::int16_t>(std::lround(w[k] / total * (1 << kWeightBits)));
      sum += out[k];
      if (out[k] > out[largest]) largest = k;
    }
    // Exactly one in all, so flat areas stay flat.
    out[largest] = static_cast<std::int16_t>(out[largest] + (1 << kWeightBits) - sum);
  }
  narrow.clear();
  if (taps <= 4) {
    narrow.assign(std::size_t{to} * 4, 0);
    for (std::uint32_t i = 0; i < to; ++i) {
      std::copy_n(&weights[std::size_t{i} * stride], 4, &narrow[std::size_t{i} * 4]);
    }
  }
  windowStart.clear();
  windowShuffle.clear();
  windowWeights.clear();
  if (taps > 4) return;
  const std::uint32_t blocks = to / 8;
  windowStart.resize(std::size_t{blocks} * 2);
  windowShuffle.resize(std::size_t{blocks} * 64);
  windowWeights.resize(std::size_t{blocks} * 32);
  for (std::uint32_t b = 0; b < blocks; ++b) {
    const std::uint32_t first = b * 8;
    // Register A takes outputs 0 1 | 4 5 of the block, B takes 2 3 | 6 7; the
    // low lane reads the first window, the high lane the second.
    for (std::uint32_t reg = 0; reg < 2; ++reg) {
      for (std::uint32_t lane = 0; lane < 2; ++lane) {
        const std::uint32_t base = start[first + lane * 4];
        windowStart[std::size_t{b} * 2 + lane] = base;
        for (std::uint32_t j = 0; j < 2; ++j) {
          const std::uint32_t i = first + lane * 4 + reg * 2 + j;
          for (std::uint32_t k = 0; k < 4; ++k) {
            const std::uint32_t at = start[i] - base + k;
            if (at >= 8) {
              windowStart.clear();
              windowShuffle.clear();
              windowWeights.clear();
              return;
            }
            const std::size_t slot = std::size_t{b} * 64 + reg * 32 + lane * 16 + (j * 4 + k) * 2;
            windowShuffle[slot] = static_cast<std::uint8_t>(at * 2);
            windowShuffle[slot + 1] = static_cast<std::uint8_t>(at * 2 + 1);
            windowWeights[std::size_t{b} * 32 + reg * 16 + lane * 8 + j * 4 + k] = narrow[std::size_t{i} * 4 + k];
          }
        }
      }
    }
  }
}

std::shared_ptr<PooledBuffer> BufferPool::takeMarked(std::size_t bytes) {
  std::unique_ptr<PooledBuffer> buffer;
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      buffer = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!buffer) buffer = std::make_unique<PooledBuffer>();
  if (buffer->bytes.size() != bytes) {
    buffer->bytes.resize(bytes);
    buffer->mark = 0;
  }
  std::weak_ptr<BufferPool> home = weak_from_this();
  return {buffer.release(), [home](PooledBuffer* b) {
            std::unique_ptr<PooledBuffer> owned(b);
            if (auto pool = home.lock()) pool->giveBack(std::move(owned));
          }};
}

std::shared_ptr<std::vector<std::uint8_t>> BufferPool::take(std::size_t bytes) {
  auto buffer = takeMarked(bytes);
  buffer->mark = 0;
  std::vector<std::uint8_t>* bytesOf = &buffer->bytes;
  return {std::move(buffer), bytesOf};
}

void BufferPool::giveBack(std::unique_ptr<PooledBuffer> buffer) {
  std::lock_guard lock(mutex_);
  if (free_.size() < 4) free_.push_back(std::move(buffer));
}

FramePipeline::FramePipeline() : source_(nextSource()), pool_(std::make_shared<BufferPool>()) {}

void FramePipeline::reset() {
  previous_.reset();
  history_.clear();
  sourceWidth_ = sourceHeight_ = 0;
}

void FramePipeline::prepareCursorBand(const SourcePicture& source) {
  cursorBandTop_ = cursorBandRows_ = 0;
  if (!source.cursor || source.cursor->argb == nullptr || source.cursor->width == 0) return;
  const RowSpan rows = cursorRows(*source.cursor, source.height);
  if (rows.begin >= rows.end) return;
  const std::int64_t right = std::int64_t{source.cursor->left} + source.cursor->width;
  if (right <= 0 || source.cursor->left >= static_cast<std::int64_t>(source.width)) return;
  cursorBandTop_ = static_cast<std::uint32_t>(rows.begin);
  cursorBandRows_ = static_cast<std::uint32_t>(rows.end - rows.begin);
  const std::size_t rowBytes = std::size_t{source.width} * 4;
  cursorBand_.resize(rowBytes * cursorBandRows_);
  for (std::uint32_t r = 0; r < cursorBandRows_; ++r) {
    std::memcpy(cursorBand_.data() + rowBytes * r, source.pixels + source.stride * (cursorBandTop_ + r), rowBytes);
  }
  blendCursor(*source.cursor, cursorBand_.data(), rowBytes, source.width, cursorBandTop_, cursorBandRows_);
}

const std::uint8_t* FramePipeline::rowOf(const SourcePicture& source, std::uint32_t y) const {
  if (y - cursorBandTop_ < cursorBandRows_) {
    return cursorBand_.data() + std::size_t{source.width} * 4 * (y - cursorBandTop_);
  }
  return source.pixels + source.stride * y;
}

// Source rows [begin, end) into the luma plane at the source size.
void FramePipeline::convertRows(const SourcePicture& source, std::uint32_t begin, std::uint32_t end) {
  auto convert = [&](std::uint32_t from, std::uint32_t to) {
    if (from >= to) return;
    const bool band = from - cursorBandTop_ < cursorBandRows_;
    const std::size_t stride = band ? std::size_t{source.width} * 4 : source.stride;
    libyuv::ARGBToJ400(rowOf(source, from), static_cast<int>(stride), luma_.data() + std::size_t{sourceWidth_} * from,
                       static_cast<int>(sourceWidth_), static_cast<int>(source.width), static_cast<int>(to - from));
  };
  const std::uint32_t bandBegin = std::clamp(cursorBandTop_, begin, end);
  const std::uint32_t bandEnd = std::clamp(cursorBandTop_ + cursorBandRows_, begin, end);
  convert(begin, bandBegin);
  convert(bandBegin, bandEnd);
  convert(bandEnd, end);
}

namespace {
// Full-range (JFIF) chroma in Q14; each row of weights sums to zero, so grey
// stays exactly 128.
constexpr int kCbR = -2765, kCbG = -5427, kCbB = 8192;
constexpr int kCrR = 8192, kCrG = -6860, kCrB = -1332;
// The four pixels' sums carry two more bits: Q16 in all.
constexpr int kChromaOffset = (128 << 16) + (1 << 15);

std::uint8_t chromaOf(int b, int g, int r, int wb, int wg, int wr) {
  return static_cast<std::uint8_t>(std::clamp((wb * b + wg * g + wr * r + kChromaOffset) >> 16, 0, 255));
}

#if defined(CORVANE_FRAMES_AVX2)
// Two neighbouring pixels (BGRX) at each of four columns, one sample's to a
// 64-bit quarter.
__attribute__((target("avx2"))) inline __m256i chromaPixels(const std::uint8_t* row, const std::uint32_t* at) {
  std::int64_t v[4];
  for (int k = 0; k < 4; ++k) std::memcpy(&v[k], row + std::size_t{at[k]} * 4, 8);
  return _mm256_setr_epi64x(v[0], v[1], v[2], v[3]);
}

// Cb and Cr of four samples, lane 0 u0 u1 v0 v1 and lane 1 u2 u3 v2 v3: the
// weights go on each pixel before the sums, the same integer as weighting
// the sum of the four.
__attribute__((target("avx2"))) inline __m256i chromaFour(const std::uint8_t* a, const std::uint8_t* b,
                                                         const std::uint32_t* at) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i wcb = _mm256_setr_epi16(kCbB, kCbG, kCbR, 0, kCbB, kCbG, kCbR, 0, kCbB, kCbG, kCbR, 0, kCbB, kCbG,
                                        kCbR, 0);
  const __m256i wcr = _mm256_setr_epi16(kCrB, kCrG, kCrR, 0, kCrB, kCrG, kCrR, 0, kCrB, kCrG, kCrR, 0, kCrB, kCrG,
                                        kCrR, 0);
  const __m256i top = chromaPixels(a, at), bottom = chromaPixels(b, at);
  // Samples 0 and 2 (one to a lane), then 1 and 3, both rows added.
  const __m256i even = _mm256_add_epi16(_mm256_unpacklo_epi8(top, zero), _mm256_unpacklo_epi8(bottom, zero));
  const __m256i odd = _mm256_add_epi16(_mm256_unpackhi_epi8(top, zero), _mm256_unpackhi_epi8(bottom, zero));
  const __m256i u = _mm256_hadd_epi32(_mm256_madd_epi16(even, wcb), _mm256_madd_epi16(odd, wcb));
  const __m256i v = _mm256_hadd_epi32(_mm256_madd_epi16(even, wcr), _mm256_madd_epi16(odd, wcr));
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(u, v), _mm256_set1_epi32(kChromaOffset)), 16);
}

// The same as the SSE2 loop below, eight samples a turn. Returns how far it
// got.
__attribute__((target("avx2"))) std::uint32_t chromaRowAvx2(const std::uint8_t* a, const std::uint8_t* b,
                                                            const std::uint32_t* columns, std::uint32_t count,
                                                            std::uint8_t* cb, std::uint8_t* cr) {
  // u0..u7 then v0..v7 from the lanes' u0 u1 v0 v1 u4 u5 v4 v5 and
  // u2 u3 v2 v3 u6 u7 v6 v7.
  const __m128i order = _mm_setr_epi8(0, 1, 8, 9, 4, 5, 12, 13, 2, 3, 10, 11, 6, 7, 14, 15);
  std::uint32_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i words = _mm256_packs_epi32(chromaFour(a, b, columns + i), chromaFour(a, b, columns + i + 4));
    const __m256i bytes = _mm256_packus_epi16(words, words);
    const __m128i both = _mm_unpacklo_epi64(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
    const __m128i sorted = _mm_shuffle_epi8(both, order);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + i), sorted);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + i), _mm_unpackhi_epi64(sorted, sorted));
  }
  return i;
}
#endif

// Cb and Cr of `count` samples, each from the two by two pixels at columns
// [at, at + 1] of rows `a` and `b` (BGRX; the fourth byte ignored).
void chromaRow(const std::uint8_t* a, const std::uint8_t* b, const std::uint32_t* columns, std::uint32_t count,
               std::uint32_t width, std::uint8_t* cb, std::uint8_t* cr) {
  std::uint32_t i = 0;
#if defined(CORVANE_FRAMES_AVX2)
  if (width >= 2 && haveAvx2()) i = chromaRowAvx2(a, b, columns, count, cb, cr);
#endif
#if defined(__SSE2__)
  if (width >= 2) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i wcb = _mm_setr_epi16(kCbB, kCbG, kCbR, 0, kCbB, kCbG, kCbR, 0);
    const __m128i wcr = _mm_setr_epi16(kCrB, kCrG, kCrR, 0, kCrB, kCrG, kCrR, 0);
    const __m128i offset = _mm_set1_epi32(kChromaOffset);
    // B G R X of one sample's four pixels, summed, in the low half.
    auto sumsOf = [&](std::uint32_t k) {
      const std::size_t at = std::size_t{columns[k]} * 4;
      const __m128i top = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + at)), zero);
      const __m128i bottom = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + at)), zero);
      const __m128i rows = _mm_add_epi16(top, bottom);
      return _mm_add_epi16(rows, _mm_srli_si128(rows, 8));
    };
    // Two sums of two samples each into the four samples' totals.
    auto fold = [](__m128i x, __m128i y) {
      const __m128 fx = _mm_castsi128_ps(x), fy = _mm_castsi128_ps(y);
      return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(fx, fy, _MM_SHUFFLE(2, 0, 2, 0))),
                           _mm_castps_si128(_mm_shuffle_ps(fx, fy, _MM_SHUFFLE(3, 1, 3, 1))));
    };
    for (; i + 4 <= count; i += 4) {
      const __m128i s01 = _mm_unpacklo_epi64(sumsOf(i), sumsOf(i + 1));
      const __m128i s23 = _mm_unpacklo_epi64(sumsOf(i + 2), sumsOf(i + 3));
      __m128i u = fold(_mm_madd_epi16(s01, wcb), _mm_madd_epi16(s23, wcb));
      __m128i v = fold(_mm_madd_epi16(s01, wcr), _mm_madd_epi16(s23, wcr));
      u = _mm_srai_epi32(_mm_add_epi32(u, offset), 16);
      v = _mm_srai_epi32(_mm_add_epi32(v, offset), 16);
      const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(u, v), zero);  // u0..u3 v0..v3
      const auto both = static_cast<std::uint64_t>(_mm_cvtsi128_si64(bytes));
      const auto us = static_cast<std::uint32_t>(both), vs = static_cast<std::uint32_t>(both >> 32);
      std::memcpy(cb + i, &us, 4);
      std::memcpy(cr + i, &vs, 4);
    }
  }
#endif
  for (; i < count; ++i) {
    const std::size_t left = std::size_t{columns[i]} * 4;
    const std::size_t right = std::size_t{std::min(columns[i] + 1, width - 1)} * 4;
    int sum[3];
    for (int c = 0; c < 3; ++c) sum[c] = a[left + c] + a[right + c] + b[left + c] + b[right + c];
    cb[i] = chromaOf(sum[0], sum[1], sum[2], kCbB, kCbG, kCbR);
    cr[i] = chromaOf(sum[0], sum[1], sum[2], kCrB, kCrG, kCrR);
  }
}

// For each of `to` samples, the first of the two source samples nearest its
// centre.
void chromaPositions(std::uint32_t from, std::uint32_t to, std::vector<std::uint32_t>& first) {
  first.resize(to);
  const double scale = static_cast<double>(from) / to;
  for (std::uint32_t i = 0; i < to; ++i) {
    const double centre = (i + 0.5) * scale - 0.5;
    const auto at = static_cast<std::int64_t>(std::floor(centre));
    first[i] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(at, 0, std::max<std::int64_t>(from, 2) - 2));
  }
}
}  // namespace

// Row pairs [begin, end) of a picture at the grab's size, converted into
// the output planes.
void FramePipeline::convertUnscaled(const SourcePicture& source, const Plane& y, const Plane& cb, const Plane& cr,
                                    std::uint32_t begin, std::uint32_t end) {
  const std::size_t rowBytes = std::size_t{source.width} * 4;
  for (std::uint32_t pair = begin; pair < end;) {
    // The longest run of pairs whose rows lie evenly in one buffer (the grab,
    // or the rows with the pointer drawn in); a pair across their border
    // goes alone through a copy.
    const std::uint32_t row = pair * 2;
    const std::uint32_t rows = std::min(source.height - row, 2u);
    const std::uint8_t* first = rowOf(source, row);
    const bool inBand = row - cursorBandTop_ < cursorBandRows_;
    const std::size_t stride = inBand ? rowBytes : source.stride;
    std::uint32_t last = pair + 1;
    auto fits = [&](std::uint32_t p) {
      const std::uint32_t r = p * 2;
      const std::uint32_t bottom = std::min(source.height, r + 2) - 1;
      return rowOf(source, r) == first + stride * (r - row) && rowOf(source, bottom) == first + stride * (bottom - row);
    };
    if (!fits(pair)) {
      // One of the two rows is drawn on, the other not.
      cursorPair_.resize(rowBytes * 2);
      for (std::uint32_t r = 0; r < rows; ++r) {
        std::memcpy(cursorPair_.data() + rowBytes * r, rowOf(source, row + r), rowBytes);
      }
      libyuv::ARGBToJ420(cursorPair_.data(), static_cast<int>(rowBytes), y.data + y.stride * row,
                         static_cast<int>(y.stride), cb.data + cb.stride * pair, static_cast<int>(cb.stride), cr.data + cr.stride * pair,
                         static_cast<int>(cr.stride), static_cast<int>(source.width), static_cast<int>(rows));
      ++pair;
      continue;
    }
    while (last < end && fits(last)) ++last;
    const std::uint32_t count = std::min(source.height, last * 2) - row;
    libyuv::ARGBToJ420(first, static_cast<int>(stride), y.data + y.stride * row, static_cast<int>(y.stride),
                       cb.data + cb.stride * pair, static_cast<int>(cb.stride), cr.data + cr.stride * pair,
                       static_cast<int>(cr.stride), static_cast<int>(source.width), static_cast<int>(count));
    pair = last;
  }
}

// Chroma rows [begin, end) straight from the source at the output size: each
// sample is the mean of the two by two source pixels around its centre, as
// 4:2:0 takes them from a picture that is not scaled. Scaling chroma as
// finely as luma would cost more than the rest of the frame, and the eye and
// the encoder's own subsampling forgive it.
void FramePipeline::chromaRows(const SourcePicture& source, const Plane& cb, const Plane& cr, std::uint32_t begin,
                               std::uint32_t end) {
  for (std::uint32_t y = begin; y < end; ++y) {
    const std::uint32_t row = chromaRows_[y];
    const std::uint8_t* a = rowOf(source, row);
    const std::uint8_t* b = rowOf(source, std::min(row + 1, source.height - 1));
    chromaRow(a, b, chromaColumns_.data(), cb.width, source.width, cb.data + cb.stride * y, cr.data + cr.stride * y);
  }
}

// Output rows [begin, end) of `to` from `from`: down first into a row of
// 14-bit values (8 bits and 6 of fraction), then across.
void FramePipeline::scaleRows(const Plane& from, const Plane& to, FilterAxis& across, FilterAxis& down,
                              std::uint32_t begin, std::uint32_t end) {
  if (from.width == to.width && from.height == to.height) {
    for (std::uint32_t y = begin; y < end; ++y) {
      std::memcpy(to.data + to.stride * y, from.data + from.stride * y, to.width);
    }
    return;
  }
  // Eight samples are read from every start, so the row has room past its end.
  if (column_.size() < std::size_t{from.width} + 8) column_.assign(std::size_t{from.width} + 8, 0);
  std::uint16_t* column = column_.data();
  for (std::uint32_t oy = begin; oy < end; ++oy) {
    const std::int16_t* wy = &down.weights[std::size_t{oy} * down.stride];
    const std::uint8_t* first = from.data + std::size_t{down.start[oy]} * from.stride;
    std::uint32_t x = 0;
#if defined(__SSE2__)
    // Two rows at a time: their bytes interleaved as 16-bit pairs against a
    // pair of weights, one multiply-add for four samples.
    const __m128i zero = _mm_setzero_si128();
    const __m128i round = _mm_set1_epi32(1 << 7);
    // The weight pairs and row pairs of this output row, once.
    constexpr std::uint32_t kMaxPairs = 8;
    const std::uint32_t pairs = (down.taps + 1) / 2;
    if (pairs <= kMaxPairs) {
      __m128i weightPairs[kMaxPairs];
      const std::uint8_t* rowA[kMaxPairs];
      const std::uint8_t* rowB[kMaxPairs];
      for (std::uint32_t p = 0; p < pairs; ++p) {
        const std::uint32_t k = p * 2;
        const bool both = k + 1 < down.taps;
        const auto wa = static_cast<std::uint16_t>(wy[k]);
        const auto wb = static_cast<std::uint16_t>(both ? wy[k + 1] : 0);
        weightPairs[p] = _mm_set1_epi32(static_cast<int>((std::uint32_t{wb} << 16) | wa));
        rowA[p] = first + std::size_t{k} * from.stride;
        rowB[p] = both ? rowA[p] + from.stride : rowA[p];
      }
#if defined(CORVANE_FRAMES_AVX2)
      if (haveAvx2()) {
        std::uint32_t packed[kMaxPairs];
        for (std::uint32_t p = 0; p < pairs; ++p) {
          packed[p] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(weightPairs[p]));
        }
        x = downAvx2(rowA, rowB, packed, pairs, from.width, column);
      }
#endif
      for (; x + 16 <= from.width; x += 16) {
        __m128i acc[4] = {round, round, round, round};
        for (std::uint32_t p = 0; p < pairs; ++p) {
          // Two rows' bytes interleaved as 16-bit pairs against a pair of
          // weights: one multiply-add for four samples.
          const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rowA[p] + x));
          const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rowB[p] + x));
          const __m128i lo = _mm_unpacklo_epi8(va, vb);
          const __m128i hi = _mm_unpackhi_epi8(va, vb);
          acc[0] = _mm_add_epi32(acc[0], _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), weightPairs[p]));
          acc[1] = _mm_add_epi32(acc[1], _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), weightPairs[p]));
          acc[2] = _mm_add_epi32(acc[2], _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), weightPairs[p]));
          acc[3] = _mm_add_epi32(acc[3], _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), weightPairs[p]));
        }
        const __m128i low = _mm_packs_epi32(_mm_srai_epi32(acc[0], 8), _mm_srai_epi32(acc[1], 8));
        const __m128i high = _mm_packs_epi32(_mm_srai_epi32(acc[2], 8), _mm_srai_epi32(acc[3], 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(column + x), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(column + x + 8), high);
      }
    }
#endif
    for (; x < from.width; ++x) {
      std::int32_t sum = 1 << 7;
      for (std::uint32_t k = 0; k < down.taps; ++k) sum += wy[k] * first[std::size_t{k} * from.stride + x];
      column[x] = static_cast<std::uint16_t>(sum >> 8);
    }

    std::uint8_t* out = to.data + std::size_t{oy} * to.stride;
    const std::int16_t* wx = across.weights.data();
    const std::uint32_t* start = across.start.data();
    std::uint32_t ox = 0;
#if defined(__SSE2__)
    if (across.taps <= 4) {
      // Four taps: two output samples share a register (their four source
      // samples side by side against their weights), one multiply-add for
      // both, and two such sums fold into four outputs.
      const __m128i roundAcross = _mm_set1_epi32(1 << (kWeightBits + 5));
      const std::int16_t* w4 = across.narrow.data();
#if defined(CORVANE_FRAMES_AVX2)
      if (haveAvx2()) {
        ox = across.windowStart.empty() ? acrossFourTapsAvx2(column, start, w4, to.width, out)
                                        : acrossWindowsAvx2(column, across, out);
      }
#endif
      auto pairOf = [&](std::uint32_t i) {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(column + start[i]));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(column + start[i + 1]));
        return _mm_madd_epi16(_mm_unpacklo_epi64(a, b),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(w4 + std::size_t{i} * 4)));
      };
      auto fold = [](__m128i a, __m128i b) {
        const __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
        return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0))),
                             _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1))));
      };
      for (; ox + 8 <= to.width; ox += 8) {
        __m128i lo = fold(pairOf(ox), pairOf(ox + 2));
        __m128i hi = fold(pairOf(ox + 4), pairOf(ox + 6));
        lo = _mm_srai_epi32(_mm_add_epi32(lo, roundAcross), kWeightBits + 6);
        hi = _mm_srai_epi32(_mm_add_epi32(hi, roundAcross), kWeightBits + 6);
        const __m128i words = _mm_packs_epi32(lo, hi);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + ox), _mm_packus_epi16(words, words));
      }
    } else if (across.taps <= 8) {
      // Eight weights against eight samples from the start: one multiply-add
      // per output sample, four sums transposed together.
      const __m128i roundAcross = _mm_set1_epi32(1 << (kWeightBits + 5));
      auto dot = [&](std::uint32_t i) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(column + start[i]));
        return _mm_madd_epi16(in, _mm_loadu_si128(reinterpret_cast<const __m128i*>(wx + std::size_t{i} * 8)));
      };
      for (; ox + 4 <= to.width; ox += 4) {
        const __m128i s0 = dot(ox), s1 = dot(ox + 1), s2 = dot(ox + 2), s3 = dot(ox + 3);
        const __m128i t0 = _mm_add_epi32(_mm_unpacklo_epi32(s0, s1), _mm_unpackhi_epi32(s0, s1));
        const __m128i t1 = _mm_add_epi32(_mm_unpacklo_epi32(s2, s3), _mm_unpackhi_epi32(s2, s3));
        __m128i sum = _mm_add_epi32(_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1));
        sum = _mm_srai_epi32(_mm_add_epi32(sum, roundAcross), kWeightBits + 6);
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(sum, sum), sum);
        const int four = _mm_cvtsi128_si32(bytes);
        std::memcpy(out + ox, &four, 4);
      }
    }
#endif
    for (; ox < to.width; ++ox) {
      const std::uint16_t* in = column + start[ox];
      const std::int16_t* w = wx + std::size_t{ox} * across.stride;
      std::int32_t acc = 1 << (kWeightBits + 5);
      for (std::uint32_t k = 0; k < across.taps; ++k) acc += w[k] * in[k];
      out[ox] = static_cast<std::uint8_t>(std::min(acc >> (kWeightBits + 6), 255));
    }
  }
}

std::optional<Frame> FramePipeline::process(const SourcePicture& source, std::uint32_t width, std::uint32_t height) {
  if (source.pixels == nullptr || source.width == 0 || source.height == 0 || source.width > kMaxSourceSide ||
      source.height > kMaxSourceSide || source.stride < std::size_t{source.width} * 4 || width == 0 || height == 0 ||
      width > kMaxSide || height > kMaxSide) {
    reset();
    return std::nullopt;
  }
  if (source.cursor && source.cursor->argb == nullptr && source.cursor->width * source.cursor->height != 0) {
    reset();
    return std::nullopt;
  }
  const PlaneLayout layout = planeLayout(width, height);
  const bool whole = !previous_ || previousLayout_.width != width || previousLayout_.height != height ||
                     sourceWidth_ != source.width || sourceHeight_ != source.height || !source.changedRows;
  if (whole) {
    luma_.resize(std::size_t{source.width} * source.height);
    sourceWidth_ = source.width;
    sourceHeight_ = source.height;
  }
  prepareCursorBand(source);

  // The source rows to convert again.
  touched_.assign(source.height, whole ? 1 : 0);
  auto mark = [&](RowSpan span) {
    const auto b = static_cast<std::uint32_t>(std::clamp<std::int64_t>(span.begin, 0, source.height));
    const auto e = static_cast<std::uint32_t>(std::clamp<std::int64_t>(span.end, 0, source.height));
    if (b < e) std::fill(touched_.begin() + b, touched_.begin() + e, 1);
  };
  if (!whole) {
    for (const RowSpan& span : *source.changedRows) mark(span);
    if (!sameCursor(drawnCursor_, drawnCursorPixels_, source.cursor)) {
      if (drawnCursor_) mark(cursorRows(*drawnCursor_, source.height));
      if (source.cursor) mark(cursorRows(*source.cursor, source.height));
    }
  }
  // At the grab's own size the planes are the grab's conversion, made
  // straight into the output: no plane at the source size is kept.
  const bool unscaled = source.width == width && source.height == height;
  // The changed source rows are converted as the bands below reach them,
  // so a band's source rows are still in the cache when it is filtered.
  std::uint32_t convertedTo = 0;
  auto convertUpTo = [&](std::uint32_t limit) {
    for (std::uint32_t row = convertedTo; row < limit;) {
      if (!touched_[row]) {
        ++row;
        continue;
      }
      std::uint32_t end = row;
      while (end < limit && touched_[end]) ++end;
      convertRows(source, row, end);
      row = end;
    }
    convertedTo = std::max(convertedTo, limit);
  };

  lumaAcross_.prepare(source.width, width);
  lumaDown_.prepare(source.height, height);
  const std::uint32_t chromaWidth = half(width), chromaHeight = half(height);
  if (chromaFrom_[0] != source.width || chromaTo_[0] != chromaWidth) {
    chromaPositions(source.width, chromaWidth, chromaColumns_);
    chromaFrom_[0] = source.width;
    chromaTo_[0] = chromaWidth;
  }
  if (chromaFrom_[1] != source.height || chromaTo_[1] != chromaHeight) {
    chromaPositions(source.height, chromaHeight, chromaRows_);
    chromaFrom_[1] = source.height;
    chromaTo_[1] = chromaHeight;
  }

  // The output row pairs whose filter footprint reaches a changed row, in
  // either plane.
  const std::uint32_t pairs = half(height);
  std::vector<std::uint8_t> affected(pairs, whole ? 1 : 0);
  if (!whole) {
    std::vector<std::uint32_t> prefix;
    prefixCounts(touched_, prefix);
    for (std::uint32_t pair = 0; pair < pairs; ++pair) {
      bool hit = anyIn(prefix, chromaRows_[pair], std::min(chromaRows_[pair] + 2, source.height));
      for (std::uint32_t y = pair * 2; !hit && y < std::min(height, pair * 2 + 2); ++y) {
        hit = anyIn(prefix, lumaDown_.start[y], lumaDown_.start[y] + lumaDown_.taps);
      }
      affected[pair] = hit;
    }
  }

  auto buffer = pool_->takeMarked(layout.bytes);
  std::uint8_t* base = buffer->bytes.data();
  const Plane fromY{luma_.data(), source.width, source.height, sourceWidth_};
  const Plane toY{base, width, height, layout.lumaStride};
  const Plane toCb{base + layout.cbOffset, half(width), half(height), layout.chromaStride};
  const Plane toCr{base + layout.crOffset, half(width), half(height), layout.chromaStride};
  const std::uint8_t* before = previous_ ? previous_->bytes.data() : nullptr;

  // The row pairs this buffer lacks of the previous picture: those re-made
  // after the picture it holds, when the history reaches back that far;
  // otherwise all of them.
  std::vector<std::uint8_t> stale(pairs, 1);
  if (!whole) {
    const std::uint64_t held = buffer->mark;
    const bool known = held != 0 && held >= lastWhole_ && held <= sequence_ &&
                       (held == sequence_ || (!history_.empty() && history_.front().sequence <= held + 1));
    if (known) {
      std::fill(stale.begin(), stale.end(), 0);
      for (const Remade& r : history_) {
        if (r.sequence <= held) continue;
        for (const RowSpan& span : r.pairs) {
          std::fill(stale.begin() + span.begin, stale.begin() + span.end, 1);
        }
      }
    }
  }

  std::vector<RowSpan> changed;
  std::vector<RowSpan> remadePairs;
  for (std::uint32_t pair = 0; pair < pairs;) {
    std::uint32_t end = pair;
    while (end < pairs && affected[end] == affected[pair] && (affected[pair] || stale[end] == stale[pair])) ++end;
    if (affected[pair]) {
      const std::uint32_t rowEnd = std::min(height, end * 2);
      constexpr std::uint32_t kBandPairs = 8;
      if (unscaled) convertUnscaled(source, toY, toCb, toCr, pair, end);
      for (std::uint32_t band = pair; !unscaled && band < end; band += kBandPairs) {
        const std::uint32_t bandEnd = std::min(end, band + kBandPairs);
        const std::uint32_t lastRow = std::min(height, bandEnd * 2) - 1;
        convertUpTo(std::min(source.height, std::max(lumaDown_.start[lastRow] + lumaDown_.taps,
                                                     chromaRows_[bandEnd - 1] + 2)));
        scaleRows(fromY, toY, lumaAcross_, lumaDown_, band * 2, std::min(height, bandEnd * 2));
        chromaRows(source, toCb, toCr, band, bandEnd);
      }
      // The even layout's extra column and row repeat the edge.
      if (width % 2 != 0) {
        for (std::uint32_t y = pair * 2; y < rowEnd; ++y) base[layout.lumaStride * y + width] = base[layout.lumaStride * y + width - 1];
      }
      if (height % 2 != 0 && end == pairs) {
        std::memcpy(base + layout.lumaStride * height, base + layout.lumaStride * (height - 1), layout.lumaStride);
      }
      changed.push_back({static_cast<int>(pair * 2), static_cast<int>(rowEnd)});
      remadePairs.push_back({static_cast<int>(pair), static_cast<int>(end)});
    } else if (stale[pair] && before != nullptr && before != base) {
      // The previous picture's rows, padding included.
      std::memcpy(base + layout.lumaStride * pair * 2, before + layout.lumaStride * pair * 2,
                  layout.lumaStride * (end - pair) * 2);
      for (std::size_t offset : {layout.cbOffset, layout.crOffset}) {
        std::memcpy(base + offset + layout.chromaStride * pair, before + offset + layout.chromaStride * pair,
                    layout.chromaStride * (end - pair));
      }
    }
    pair = end;
  }
  if (!unscaled) convertUpTo(source.height);

  Frame frame;
  frame.pixels.pixelFormat = kPixelFormat420PlanarFullRange;
  frame.pixels.width = static_cast<int>(width);
  frame.pixels.height = static_cast<int>(height);
  frame.pixels.bytesPerRow = layout.lumaStride;
  frame.pixels.data = base;
  frame.pixels.cb = base + layout.cbOffset;
  frame.pixels.cr = base + layout.crOffset;
  frame.pixels.chromaBytesPerRow = layout.chromaStride;
  frame.pixels.source = source_;
  frame.pixels.sequence = ++sequence_;
  if (!whole) frame.pixels.changedRows = std::move(changed);

  buffer->mark = sequence_;
  if (whole) {
    lastWhole_ = sequence_;
    history_.clear();
  } else {
    // Enough to cover the buffers a consumer keeps in flight and the pool's.
    constexpr std::size_t kHistory = 16;
    if (history_.size() == kHistory) history_.erase(history_.begin());
    history_.push_back({sequence_, std::move(remadePairs)});
  }
  previous_ = buffer;
  previousLayout_ = layout;
  drawnCursor_ = source.cursor;
  if (source.cursor && source.cursor->argb != nullptr) {
    drawnCursorPixels_.assign(source.cursor->argb,
                              source.cursor->argb + std::size_t{source.cursor->width} * source.cursor->height);
    drawnCursor_->argb = drawnCursorPixels_.data();
  } else {
    drawnCursorPixels_.clear();
  }
  std::vector<std::uint8_t>* bytes = &buffer->bytes;
  frame.storage = std::shared_ptr<const void>(std::move(buffer), bytes);
  return frame;
}

}  // namespace corvane::platform::frames
