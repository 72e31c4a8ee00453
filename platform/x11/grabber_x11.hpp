#pragma once
// Copies a rectangle of the root window into memory, through a shared memory
// segment (MIT-SHM) when the server offers it, so a 1920x1080 picture costs one
// small request and no 8 MB transfer over the socket.

#include "platform/x11/connection_x11.hpp"
#include "platform/x11/damage_x11.hpp"  // Rect32

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/screen_capture.hpp"  // RowSpan

namespace corvane::platform::x11 {

// The full-width bands a read of `rows` (of a picture `height` rows high)
// asks the server for, sorted and disjoint: rows closer than a few apart are
// read as one band, since a request costs the server more than copying a few
// rows more, and rows that nearly fill the picture are read as one band from
// the first to the last. What lies between is unchanged, so reading it again
// gives the picture the bands alone would.
std::vector<RowSpan> bandsToRead(const std::vector<RowSpan>& rows, std::uint32_t height);

class Grabber {
 public:
  explicit Grabber(Connection& conn);
  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  // Reads the rectangle (root coordinates) as 32-bit BGRX (alpha byte
  // undefined). What lies outside the screen reads as black: a monitor can
  // reach past it. False when the server refuses or is gone; the buffer is
  // then unchanged. Only on the connection's own thread.
  bool grab(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height);
  // The same for the top left `width` x `height` of a 24-bit pixmap (a
  // composed picture); false for drawable 0.
  bool grabDrawable(std::uint32_t drawable, std::uint32_t width, std::uint32_t height);
  // The screen's layout changed: the picture held may show rows the screen
  // no longer has (a monitor kept at its size over a screen that shrank),
  // which no damage would ever read again. The next grabRows reads it all.
  void forgetHeld() { held_.reset(); }

  // As grab(), reading only `rows` (counted from the rectangle's top) as
  // full-width bands (bandsToRead) into the picture the previous grab of the
  // same rectangle left, so a line of text costs a small read. When that picture
  // is not there (first grab, another rectangle, a composed picture in
  // between, no shared memory, a rectangle past the screen) or a band cannot
  // be read, everything is read and `whole` says so.
  bool grabRows(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                const std::vector<RowSpan>& rows, bool& whole);

  const std::uint8_t* pixels() const { return pixels_; }
  std::size_t stride() const { return stride_; }
  bool usesSharedMemory() const { return shmSeg_ != 0; }

 private:
  // The rectangle of `drawable`, which must lie inside it.
  bool readInside(std::uint32_t drawable, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height);
  bool ensureSegment(std::size_t bytes);
  void releaseSegment();

  Connection& conn_;
  bool shmAvailable_ = false;
  std::uint32_t shmSeg_ = 0;
  int shmId_ = -1;
  std::uint8_t* shmAddr_ = nullptr;
  std::size_t shmSize_ = 0;
  std::vector<std::uint8_t> copy_;  // without MIT-SHM
  std::vector<std::uint8_t> framed_;  // a monitor that reaches past the screen
  const std::uint8_t* pixels_ = nullptr;
  // The rectangle whose whole picture the shared memory holds.
  std::optional<Rect32> held_;
  std::size_t stride_ = 0;
};

}  // namespace corvane::platform::x11
