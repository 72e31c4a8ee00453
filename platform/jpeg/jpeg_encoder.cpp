#include "platform/jpeg/jpeg_encoder.hpp"

#include <cmath>
#include <cstring>
#include <new>

#include "platform/jpeg/row_compressor.hpp"
#include "platform/jpeg/row_segments.hpp"

namespace corvane::platform {
namespace {

using jpeg::FrameLayout;
using jpeg::kMcuHeight;
using jpeg::Segment;

// Beyond this share of the MCU rows the picture is encoded whole. A splice
// costs about its share of a whole encode plus a copy of the other rows'
// bytes (bench/jpeg_splice.cpp: at 1600x900, 90 % of the rows 3.1 ms against
// 3.5-4.7 ms whole, all of them the same as whole), so it pays nearly to the
// end; the last eighth is left to the whole encode, which needs nothing of
// the previous frame.
constexpr int kSpliceLimitNumerator = 7;
constexpr int kSpliceLimitDenominator = 8;

class LibjpegEncoder final : public JpegEncoder {
 public:
  std::span<const std::uint8_t> encodeJpeg(const PixelBuffer& image, double quality) override {
    report_ = {};
    const int percent = jpegQualityPercent(quality);
    if (!jpeg::readablePicture(image)) return forget();
    const int mcuRows = jpeg::mcuRowsOf(image.height);
    std::span<const std::uint8_t> frame;
    if (followsPrevious(image, percent) && selectRows(image, mcuRows)) {
      frame = splice(image, percent, mcuRows);
    } else {
      frame = encodeWhole(image, percent, mcuRows);
    }
    if (frame.empty()) return forget();
    previous_ = {true, image.pixelFormat, image.width, image.height, percent, image.source, image.sequence};
    return frame;
  }

  const JpegEncodeReport& lastEncode() const override { return report_; }

 private:
  // What the last frame was made from; a splice needs the same of the next.
  struct Previous {
    bool valid = false;
    std::uint32_t pixelFormat = 0;
    int width = 0;
    int height = 0;
    int quality = 0;
    std::uint64_t source = 0;
    std::uint64_t sequence = 0;
  };

  std::span<const std::uint8_t> forget() {
    previous_.valid = false;
    report_ = {};
    return {};
  }

  bool followsPrevious(const PixelBuffer& image, int percent) const {
    return previous_.valid && image.changedRows && image.sequence != 0 && previous_.sequence != 0 &&
           image.sequence == previous_.sequence + 1 && image.source == previous_.source &&
           image.pixelFormat == previous_.pixelFormat && image.width == previous_.width &&
           image.height == previous_.height && percent == previous_.quality;
  }

  // The MCU rows the changed rows touch, into changed_; false when the list
  // breaks its promise (unsorted, overlapping, outside the picture) or when
  // the rows are too many for a splice to pay.
  bool selectRows(const PixelBuffer& image, int mcuRows) {
    changed_.clear();
    int floor = 0;
    for (const RowSpan& span : *image.changedRows) {
      if (span.begin < floor || span.begin >= span.end || span.end > image.height) return false;
      floor = span.end;
      const int first = span.begin / kMcuHeight;
      const int last = (span.end - 1) / kMcuHeight;
      for (int row = first; row <= last; ++row) {
        if (changed_.empty() || changed_.back() < row) changed_.push_back(row);
      }
    }
    return static_cast<long>(changed_.size()) * kSpliceLimitDenominator <=
           static_cast<long>(mcuRows) * kSpliceLimitNumerator;
  }

  std::span<const std::uint8_t> encodeWhole(const PixelBuffer& image, int percent, int mcuRows) {
    // A whole frame needs nothing of the last one, so it goes into the same
    // buffer, which is still in the cache.
    const int next = current_;
    try {
      all_.resize(static_cast<std::size_t>(mcuRows));
    } catch (const std::bad_alloc&) {
      return {};
    }
    for (int row = 0; row < mcuRows; ++row) all_[static_cast<std::size_t>(row)] = row;
    std::size_t size = 0;
    if (!compressor_.encode(image, percent, all_, frames_[next], size)) return {};
    std::span<const std::uint8_t> frame(frames_[next].data(), size);
    if (!jpeg::readLayout(frame, mcuRows, layouts_[next])) return {};
    current_ = next;
    report_ = {false, mcuRows, mcuRows};
    return frame;
  }

  std::span<const std::uint8_t> splice(const PixelBuffer& image, int percent, int mcuRows) {
    const std::vector<std::uint8_t>& before = frames_[current_];
    const FrameLayout& was = layouts_[current_];
    report_ = {true, mcuRows, static_cast<int>(changed_.size())};
    // Nothing changed: the previous frame is this one.
    if (changed_.empty()) return {before.data(), was.rows.back().end + 2};

    std::size_t partSize = 0;
    if (!compressor_.encode(image, percent, changed_, part_, partSize)) return {};
    if (!jpeg::readLayout({part_.data(), partSize}, static_cast<int>(changed_.size()), partLayout_)) return {};

    // Header, rows with a restart marker after each but the last, EOI.
    std::size_t total = was.headerEnd + 2 * static_cast<std::size_t>(mcuRows);
    std::size_t k = 0;
    for (int row = 0; row < mcuRows; ++row) {
      const bool fresh = k < changed_.size() && changed_[k] == row;
      total += fresh ? partLayout_.rows[k++].size() : was.rows[static_cast<std::size_t>(row)].size();
    }
    const int next = 1 - current_;
    std::vector<std::uint8_t>& out = frames_[next];
    FrameLayout& layout = layouts_[next];
    try {
      if (out.size() < total) out.resize(total);
      layout.rows.resize(static_cast<std::size_t>(mcuRows));
    } catch (const std::bad_alloc&) {
      return {};
    }
    std::uint8_t* to = out.data();
    std::memcpy(to, before.data(), was.headerEnd);
    std::size_t at = was.headerEnd;
    layout.headerEnd = at;
    k = 0;
    for (int row = 0; row < mcuRows; ++row) {
      const bool fresh = k < changed_.size() && changed_[k] == row;
      const std::uint8_t* from = fresh ? part_.data() : before.data();
      const Segment piece = fresh ? partLayout_.rows[k++] : was.rows[static_cast<std::size_t>(row)];
      std::memcpy(to + at, from + piece.begin, piece.size());
      layout.rows[static_cast<std::size_t>(row)] = {at, at + piece.size()};
      at += piece.size();
      to[at++] = 0xFF;
      to[at++] = row + 1 < mcuRows ? jpeg::restartMarkerAfter(row) : 0xD9;
    }
    current_ = next;
    return {out.data(), at};
  }

  jpeg::RowCompressor compressor_;
  // The last frame and the one being built: a splice copies the rows that
  // stay from the first into the second.
  std::vector<std::uint8_t> frames_[2];
  FrameLayout layouts_[2];
  int current_ = 0;
  Previous previous_;
  std::vector<int> all_;
  std::vector<int> changed_;
  std::vector<std::uint8_t> part_;
  FrameLayout partLayout_;
  JpegEncodeReport report_;
};

}  // namespace

int jpegQualityPercent(double quality) {
  if (!std::isfinite(quality)) return 72;
  long percent = std::lround(quality * 100.0);
  if (percent < 1) return 1;
  if (percent > 100) return 100;
  return static_cast<int>(percent);
}

std::unique_ptr<JpegEncoder> makeJpegEncoder() { return std::make_unique<LibjpegEncoder>(); }

std::unique_ptr<ImageEncoder> makeJpegImageEncoder() { return makeJpegEncoder(); }

}  // namespace corvane::platform
