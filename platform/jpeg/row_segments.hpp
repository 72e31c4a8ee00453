#pragma once
// Where each MCU row's coded bytes lie in a frame with one restart interval
// per MCU row, and how a frame is put together again from such pieces.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::platform::jpeg {

// Bytes [begin, end) of a frame: one MCU row's entropy-coded data, without
// the restart marker that follows it.
struct Segment {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
};

struct FrameLayout {
  std::size_t headerEnd = 0;  // the end of the start-of-scan header
  std::vector<Segment> rows;  // one per MCU row, top to bottom
};

// Reads the layout of `jpeg`: markers up to the start of scan, then exactly
// `mcuRows` segments separated by RST0..RST7 in turn and closed by EOI.
// False for anything else, so that no frame is built on bytes that are not
// what the encoder wrote.
bool readLayout(std::span<const std::uint8_t> jpeg, int mcuRows, FrameLayout& layout);

// Writes `height` into the frame header of `header` (markers from SOI up to
// SOS, as readLayout() finds them). A band's header says the band's height;
// with the picture's height it heads the whole frame. False when there is no
// such header.
bool setFrameHeight(std::span<std::uint8_t> header, int height);

// The restart marker written after MCU row `row` (0-based): RSTn counts the
// intervals modulo 8, so a row keeps its marker wherever its bytes came from.
inline std::uint8_t restartMarkerAfter(int row) { return static_cast<std::uint8_t>(0xD0 + (row & 7)); }

}  // namespace corvane::platform::jpeg
