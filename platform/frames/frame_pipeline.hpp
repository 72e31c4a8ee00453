#pragma once
// From a grabbed 32-bit picture to the full-range 4:2:0 planes a stream
// delivers, at the stream size, with the pointer drawn in. Shared by the
// desktop backends: they grab, this converts and scales.
//
// The work follows what changed: the luma plane at the grab's size and the
// previous output are kept, so a frame where a line of text changed only
// converts those source rows and re-makes the output rows whose footprint
// reaches them. Every other output row must be the previous picture's: a
// recycled buffer already holds an older picture of the stream, so only the
// rows re-made since that one are copied in. The output says which rows it
// re-made (`changedRows`), so the encoder can reuse its own work for the rest.
//
// Luma is scaled with a separable tent whose footprint widens with the
// reduction, so fine text and 1-pixel patterns blend instead of aliasing as
// bilinear does at gentle reductions (1920 to 1600). Chroma is made at the
// output size straight from the grab (the 2x2 pixels around each sample), in
// the same bands, while those rows are in the cache. At the grab's own size
// the planes are its plain 4:2:0 conversion.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/screen_capture.hpp"

namespace corvane::platform::frames {

// The pointer as the screen shows it, placed in picture coordinates (its top
// left may be negative or past the picture: the part outside is clipped).
// Premultiplied ARGB words, row by row.
struct CursorPicture {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const std::uint32_t* argb = nullptr;
};

// One grabbed picture: 32-bit BGRX (the fourth byte ignored), rows `stride`
// apart. `changedRows` lists the rows that differ from the picture given the
// previous time (sorted or not, overlapping or not); none means any row may.
// The pointer is never part of `pixels`: the pipeline draws it, and itself
// counts where it was and where it is as changed.
struct SourcePicture {
  const std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  std::optional<std::vector<RowSpan>> changedRows;
  std::optional<CursorPicture> cursor;
};

// A delivered picture and what keeps its pixels alive.
struct Frame {
  PixelBuffer pixels;
  std::shared_ptr<const void> storage;
};

// The layout of the planes in one buffer: luma rows padded to an even width,
// an even number of them (the encoder reads whole pairs, the padding repeats
// the edge), then Cb and Cr at half the width and height, rounded up.
struct PlaneLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t lumaStride = 0;
  std::size_t chromaStride = 0;
  std::size_t cbOffset = 0;
  std::size_t crOffset = 0;
  std::size_t bytes = 0;
};
PlaneLayout planeLayout(std::uint32_t width, std::uint32_t height);

// A separable filter along one axis: for each output sample, `taps` Q14
// weights (summing to one) over source samples from `start`.
struct FilterAxis {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::uint32_t taps = 0;
  std::vector<std::uint32_t> start;
  std::vector<std::int16_t> weights;  // `stride` per output sample, zero padded
  std::uint32_t stride = 0;
  // With at most four taps, the same weights four to an output sample, so
  // two samples' weights fill one register.
  std::vector<std::int16_t> narrow;
  // With four taps at a gentle reduction, eight output samples read two
  // windows of eight source samples: per block of eight, where each window
  // starts, the byte shuffles that spread it into each sample's taps, and the
  // weights in that order. Empty when some block's samples do not fit.
  std::vector<std::uint32_t> windowStart;
  std::vector<std::uint8_t> windowShuffle;
  std::vector<std::int16_t> windowWeights;
  void prepare(std::uint32_t from, std::uint32_t to);
};

// Whether the filters may use AVX2 where the processor has it (the default);
// off, every machine takes the SSE2 path, so one machine can check both give
// the same bytes.
void allowAvx2(bool allowed);

// Pictures are big (2.2 MB of planes at 1600x900); reusing them spares a
// page-faulting allocation per frame. A buffer returns here when the last
// sample that borrows it is gone, whichever thread lets it go; a few are kept.
//
// A buffer keeps a mark its last user left on it (what it holds, in that
// user's terms), so a user that writes into a recycled buffer can skip what
// the buffer still holds from before. A buffer of another size, or a new one,
// comes back marked 0.
struct PooledBuffer {
  std::vector<std::uint8_t> bytes;
  std::uint64_t mark = 0;
};
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  std::shared_ptr<std::vector<std::uint8_t>> take(std::size_t bytes);
  std::shared_ptr<PooledBuffer> takeMarked(std::size_t bytes);

 private:
  void giveBack(std::unique_ptr<PooledBuffer> buffer);
  std::mutex mutex_;
  std::vector<std::unique_ptr<PooledBuffer>> free_;
};

class FramePipeline {
 public:
  FramePipeline();
  FramePipeline(const FramePipeline&) = delete;
  FramePipeline& operator=(const FramePipeline&) = delete;

  // The picture `source` at `width` x `height` (1 to 16384 each), numbered
  // after the previous one. None for an empty or unreadable source; the next
  // picture is then made whole.
  std::optional<Frame> process(const SourcePicture& source, std::uint32_t width, std::uint32_t height);

  // The next picture is made whole and does not claim to follow the last one
  // (a new filter, a format in between).
  void reset();

  std::uint64_t source() const { return source_; }

 private:
  struct Plane {
    std::uint8_t* data;
    std::uint32_t width;
    std::uint32_t height;
    std::size_t stride;
  };
  // Source row `y` as the picture shows it, the pointer drawn in.
  const std::uint8_t* rowOf(const SourcePicture& source, std::uint32_t y) const;
  void prepareCursorBand(const SourcePicture& source);
  void convertRows(const SourcePicture& source, std::uint32_t begin, std::uint32_t end);
  void scaleRows(const Plane& from, const Plane& to, FilterAxis& across, FilterAxis& down, std::uint32_t begin,
                 std::uint32_t end);
  void chromaRows(const SourcePicture& source, const Plane& cb, const Plane& cr, std::uint32_t begin,
                  std::uint32_t end);
  void convertUnscaled(const SourcePicture& source, const Plane& y, const Plane& cb, const Plane& cr,
                       std::uint32_t begin, std::uint32_t end);

  // The output row pairs picture `sequence` re-made.
  struct Remade {
    std::uint64_t sequence;
    std::vector<RowSpan> pairs;
  };

  std::uint64_t source_;
  std::uint64_t sequence_ = 0;
  std::shared_ptr<BufferPool> pool_;
  std::shared_ptr<PooledBuffer> previous_;
  // Since the last whole picture, what each later one re-made (the newest
  // few): a recycled buffer marked with the picture it holds then needs only
  // the rows re-made after it copied in, not the whole previous picture.
  std::uint64_t lastWhole_ = 0;
  std::vector<Remade> history_;
  PlaneLayout previousLayout_{};
  std::uint32_t sourceWidth_ = 0, sourceHeight_ = 0;
  std::vector<std::uint8_t> luma_;  // the luma plane at the source size, rows `sourceWidth_` apart
  // The source rows the pointer covers, with it drawn in, so the grab itself
  // stays as the screen is.
  std::vector<std::uint8_t> cursorBand_;
  std::uint32_t cursorBandTop_ = 0, cursorBandRows_ = 0;
  std::vector<std::uint8_t> cursorPair_;
  std::vector<std::uint16_t> column_;
  std::vector<std::uint8_t> touched_;
  // Per output chroma sample, the first source column and row of the two by
  // two pixels it is made of.
  std::vector<std::uint32_t> chromaColumns_, chromaRows_;
  std::uint32_t chromaFrom_[2] = {0, 0}, chromaTo_[2] = {0, 0};
  // The pointer as last drawn.
  std::optional<CursorPicture> drawnCursor_;
  std::vector<std::uint32_t> drawnCursorPixels_;
  FilterAxis lumaAcross_, lumaDown_;
};

}  // namespace corvane::platform::frames
