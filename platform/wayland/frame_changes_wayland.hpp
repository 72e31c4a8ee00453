#pragma once
// What changed between two buffers of a screen-cast stream. The compositor
// sends a whole new buffer for every redraw (a pointer move over a still
// screen included) and says nothing about which part was redrawn, so the new
// buffer is compared with the last one, tile by tile, the way VNC servers
// find their damage.
//
// The last picture is the last buffer itself, which the receiver holds back
// from the compositor until a newer one has been compared with it. A copy
// would cost a write and a read of the whole picture for every changed
// buffer, most of which (in full motion, at a lower frame rate than the
// compositor's) are never made into a frame.
//
// A band that stayed the same is next checked against a hash of its rows
// rather than the last buffer: a pointer moving over a still screen brings a
// whole new buffer per move, and comparing it with the last read both from
// memory each time. A band that changed is next compared with the last
// buffer, where the first difference settles it, so full motion costs no
// hashing.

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
  // and for one of another size. The picture is the caller's: its rows must
  // stay as they are until the next picture has been taken in, or forget().
  // With `redrawn` (the rows the compositor says it redrew since the last
  // picture), only the bands those reach are compared; it may still have
  // redrawn them the same.
  std::vector<RowSpan> absorb(const std::uint8_t* data, int width, int height, std::size_t stride,
                              const std::vector<RowSpan>* redrawn = nullptr);

  // The last picture is gone (its buffer went back): the next one is new.
  void forget();

  // The last picture, rows stride() bytes apart.
  const std::uint8_t* picture() const { return picture_; }
  std::size_t stride() const { return stride_; }
  int width() const { return width_; }
  int height() const { return height_; }
  bool empty() const { return picture_ == nullptr; }

 private:
  // Per band of kTileSize rows: the hash of the last picture's rows (when
  // `hashed`), and whether the band changed in the last buffer (then it is
  // compared with the last picture rather than hashed).
  struct Band {
    std::uint64_t hash = 0;
    bool hashed = false;
    bool changedLast = true;
  };
  std::vector<Band> bands_;
  const std::uint8_t* picture_ = nullptr;
  std::size_t stride_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace corvane::platform::wayland
