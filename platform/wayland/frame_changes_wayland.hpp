#pragma once
// What changed between two buffers of a screen-cast stream. The compositor
// sends a whole new buffer for every redraw (a pointer move over a still
// screen included) and says nothing about which part was redrawn, so the new
// buffer is compared with the last one, tile by tile, the way VNC servers
// find their damage. The last picture is kept as a copy: the buffer itself
// goes back to the compositor, and a cursor that moves with no new buffer is
// drawn over the copy.
//
// A band that stayed the same is next checked against a hash of its rows
// rather than the copy: a pointer moving over a still screen brings a whole
// new buffer per move, and comparing it with the copy read both from memory
// each time. A band that changed is next compared with the copy, where the
// first difference settles it, so full motion costs no hashing.

#include "platform/screen_capture.hpp"  // RowSpan

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::platform::wayland {

inline constexpr int kTileSize = 64;

// Sorted, disjoint and merged where they touch.
void addRows(std::vector<RowSpan>& rows, RowSpan span);

// Rows of a picture of `fromHeight` rows mapped onto one of `toHeight` rows,
// widened by a row each side for the scaler's filter and clipped.
std::vector<RowSpan> scaleRows(const std::vector<RowSpan>& rows, int fromHeight, int toHeight);

class FrameChanges {
 public:
  // Takes in a 32-bit picture; the bands of tile rows in which any tile
  // differs from the picture taken in before. All rows for the first picture
  // and for one of another size.
  std::vector<RowSpan> absorb(const std::uint8_t* data, int width, int height, std::size_t stride);

  // The last picture, rows width * 4 bytes apart.
  const std::uint8_t* picture() const { return copy_.data(); }
  int width() const { return width_; }
  int height() const { return height_; }
  bool empty() const { return copy_.empty(); }

 private:
  // Copies `rows` of the buffer into copy_ (whose size is already set).
  void copyRows(const std::vector<RowSpan>& rows, const std::uint8_t* data, std::size_t stride);
  // Per band of kTileSize rows: the hash of the copy's rows (when `hashed`),
  // and whether the band changed in the last buffer (then it is compared
  // with the copy rather than hashed).
  struct Band {
    std::uint64_t hash = 0;
    bool hashed = false;
    bool changedLast = true;
  };
  std::vector<Band> bands_;
  std::vector<std::uint8_t> copy_;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace corvane::platform::wayland
