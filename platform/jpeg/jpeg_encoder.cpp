#include "platform/jpeg/jpeg_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "platform/jpeg/band_pool.hpp"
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

// What a byte of coded output costs the encoder, in pixels' worth of work
// (bench/jpeg_bands.cpp: a 1920x1080 desktop of 250 KB takes half the time
// of binary noise of 1.3 MB).
constexpr std::size_t kPixelsPerByte = 4;

class LibjpegEncoder final : public JpegEncoder {
 public:
  explicit LibjpegEncoder(const JpegEncoderOptions& options)
      : maxBands_(options.maxBands > 0 ? options.maxBands : jpeg::defaultBandLimit()),
        minBandPixels_(std::max<std::size_t>(options.minBandPixels, 1)) {}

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

  // One run of the rows to encode, as a JPEG of its own. Band 0 is encoded
  // by the calling thread with compressor_; each other one by one worker with
  // its own compressor, and no two threads touch the same band.
  struct Band {
    std::unique_ptr<jpeg::RowCompressor> compressor;
    std::span<const int> rows;
    std::vector<std::uint8_t> bytes;
    std::size_t size = 0;
    FrameLayout layout;
    bool ok = false;
  };

  // The bytes of one fresh MCU row: a segment of a band's JPEG.
  struct Piece {
    const std::uint8_t* data = nullptr;
    Segment segment;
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

  // How many bands the MCU rows `rows` of `image` are worth: their pixels,
  // and the bytes they coded to in the previous frame of this size, each
  // worth kPixelsPerByte pixels, as the entropy coder's time follows the
  // bytes (a noise frame takes twice a desktop's).
  int bandsFor(const PixelBuffer& image, std::span<const int> rows) const {
    std::size_t work = rows.size() * kMcuHeight * static_cast<std::size_t>(image.width);
    const FrameLayout& was = layouts_[current_];
    if (previous_.valid && previous_.width == image.width && previous_.height == image.height) {
      for (int row : rows) {
        if (static_cast<std::size_t>(row) < was.rows.size()) {
          work += was.rows[static_cast<std::size_t>(row)].size() * kPixelsPerByte;
        }
      }
    }
    const std::size_t worth = std::max<std::size_t>(work / minBandPixels_, 1);
    return static_cast<int>(std::min({static_cast<std::size_t>(maxBands_), rows.size(), worth}));
  }

  // Encodes `rows` (ascending) in as many bands as pay, into bands_ and
  // fresh_ (one piece per row, in order). False when any band failed.
  bool encodeBands(const PixelBuffer& image, int percent, std::span<const int> rows) {
    int count = bandsFor(image, rows);
    if (count > 1 && !pool_) {
      try {
        pool_ = std::make_unique<jpeg::BandPool>(maxBands_ - 1);
      } catch (const std::bad_alloc&) {
      }
    }
    count = std::min(count, pool_ ? pool_->workers() + 1 : 1);
    try {
      if (bands_.size() < static_cast<std::size_t>(count)) bands_.resize(static_cast<std::size_t>(count));
      for (int i = 1; i < count; ++i) {
        Band& band = bands_[static_cast<std::size_t>(i)];
        if (!band.compressor) band.compressor = std::make_unique<jpeg::RowCompressor>();
      }
      fresh_.resize(rows.size());
    } catch (const std::bad_alloc&) {
      if (bands_.empty() || fresh_.size() < rows.size()) return false;
      count = 1;
    }
    // Equal runs of rows; a noise band costs about what a flat one does per
    // row only roughly, but the rows of a frame are alike enough.
    std::size_t at = 0;
    for (int i = 0; i < count; ++i) {
      const std::size_t take = (rows.size() - at) / static_cast<std::size_t>(count - i);
      bands_[static_cast<std::size_t>(i)].rows = rows.subspan(at, take);
      at += take;
    }
    const auto encodeBand = [&](int i) {
      Band& band = bands_[static_cast<std::size_t>(i)];
      jpeg::RowCompressor& compressor = i == 0 ? compressor_ : *band.compressor;
      band.ok = compressor.encode(image, percent, band.rows, band.bytes, band.size) &&
                jpeg::readLayout({band.bytes.data(), band.size}, static_cast<int>(band.rows.size()), band.layout);
    };
    if (count == 1) {
      encodeBand(0);
    } else {
      pool_->run(count, encodeBand);
    }
    std::size_t k = 0;
    for (int i = 0; i < count; ++i) {
      const Band& band = bands_[static_cast<std::size_t>(i)];
      if (!band.ok) return false;
      for (const Segment& segment : band.layout.rows) fresh_[k++] = {band.bytes.data(), segment};
    }
    bandsUsed_ = count;
    return true;
  }

  std::span<const std::uint8_t> encodeWhole(const PixelBuffer& image, int percent, int mcuRows) {
    try {
      all_.resize(static_cast<std::size_t>(mcuRows));
    } catch (const std::bad_alloc&) {
      return {};
    }
    for (int row = 0; row < mcuRows; ++row) all_[static_cast<std::size_t>(row)] = row;
    // A whole frame needs nothing of the last one, so it goes into the same
    // buffer, which is still in the cache.
    const int next = current_;
    if (bandsFor(image, all_) > 1) {
      if (!encodeBands(image, percent, all_)) return {};
      // The first band's header, but with the picture's height.
      const Band& first = bands_[0];
      auto frame = assemble(first.bytes.data(), first.layout.headerEnd, mcuRows, all_, nullptr, next, image.height);
      if (frame.empty()) return {};
      current_ = next;
      report_ = {false, mcuRows, mcuRows, bandsUsed_};
      return frame;
    }
    std::size_t size = 0;
    if (!compressor_.encode(image, percent, all_, frames_[next], size)) return {};
    std::span<const std::uint8_t> frame(frames_[next].data(), size);
    if (!jpeg::readLayout(frame, mcuRows, layouts_[next])) return {};
    current_ = next;
    report_ = {false, mcuRows, mcuRows, 1};
    return frame;
  }

  std::span<const std::uint8_t> splice(const PixelBuffer& image, int percent, int mcuRows) {
    const std::vector<std::uint8_t>& before = frames_[current_];
    const FrameLayout& was = layouts_[current_];
    // Nothing changed: the previous frame is this one.
    if (changed_.empty()) {
      report_ = {true, mcuRows, 0, 0};
      return {before.data(), was.rows.back().end + 2};
    }
    if (!encodeBands(image, percent, changed_)) return {};
    const int next = 1 - current_;
    auto frame = assemble(before.data(), was.headerEnd, mcuRows, changed_, &was, next, 0);
    if (frame.empty()) return {};
    current_ = next;
    report_ = {true, mcuRows, static_cast<int>(changed_.size()), bandsUsed_};
    return frame;
  }

  // Builds frames_[next]: the header, then every MCU row with a restart
  // marker after each but the last, then EOI. The rows listed in `fresh`
  // come from fresh_, the others from the previous frame (`was`, in the
  // other buffer). A nonzero `height` is written into the header.
  std::span<const std::uint8_t> assemble(const std::uint8_t* header, std::size_t headerEnd, int mcuRows,
                                         std::span<const int> fresh, const FrameLayout* was, int next, int height) {
    const std::uint8_t* before = frames_[current_].data();
    std::size_t total = headerEnd + 2 * static_cast<std::size_t>(mcuRows);
    std::size_t k = 0;
    for (int row = 0; row < mcuRows; ++row) {
      const bool isFresh = k < fresh.size() && fresh[k] == row;
      if (!isFresh && was == nullptr) return {};
      total += isFresh ? fresh_[k++].segment.size() : was->rows[static_cast<std::size_t>(row)].size();
    }
    std::vector<std::uint8_t>& out = frames_[next];
    FrameLayout& layout = layouts_[next];
    try {
      if (out.size() < total) out.resize(total);
      layout.rows.resize(static_cast<std::size_t>(mcuRows));
    } catch (const std::bad_alloc&) {
      return {};
    }
    std::uint8_t* to = out.data();
    std::memcpy(to, header, headerEnd);
    if (height > 0 && !jpeg::setFrameHeight({to, headerEnd}, height)) return {};
    std::size_t at = headerEnd;
    layout.headerEnd = at;
    k = 0;
    for (int row = 0; row < mcuRows; ++row) {
      const bool isFresh = k < fresh.size() && fresh[k] == row;
      const Piece piece = isFresh ? fresh_[k++] : Piece{before, was->rows[static_cast<std::size_t>(row)]};
      std::memcpy(to + at, piece.data + piece.segment.begin, piece.segment.size());
      layout.rows[static_cast<std::size_t>(row)] = {at, at + piece.segment.size()};
      at += piece.segment.size();
      to[at++] = 0xFF;
      to[at++] = row + 1 < mcuRows ? jpeg::restartMarkerAfter(row) : 0xD9;
    }
    return {out.data(), at};
  }

  const int maxBands_;
  const std::size_t minBandPixels_;
  jpeg::RowCompressor compressor_;
  // The last frame and the one being built: a splice copies the rows that
  // stay from the first into the second.
  std::vector<std::uint8_t> frames_[2];
  FrameLayout layouts_[2];
  int current_ = 0;
  Previous previous_;
  std::vector<int> all_;
  std::vector<int> changed_;
  std::vector<Band> bands_;
  std::vector<Piece> fresh_;
  int bandsUsed_ = 0;
  // Made at the first frame worth more than one band.
  std::unique_ptr<jpeg::BandPool> pool_;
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

std::unique_ptr<JpegEncoder> makeJpegEncoder(JpegEncoderOptions options) {
  return std::make_unique<LibjpegEncoder>(options);
}

std::unique_ptr<ImageEncoder> makeJpegImageEncoder() { return makeJpegEncoder(); }

}  // namespace corvane::platform
