#pragma once
// libjpeg's compressor set up for frames: baseline, 4:2:0, the standard tables
// of the quality, the fast DCT, a restart interval of one MCU row. It encodes
// a whole picture or only some of its MCU rows, stacked one under the other
// as a picture of their own: the coded bytes of each row are then the same as
// in a whole encode, whatever rows come before or after it.

#include <cstddef>
#include <cstdint>
#include <csetjmp>
#include <span>
#include <vector>

#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <jpeglib.h>

#include "platform/screen_capture.hpp"

namespace corvane::platform::jpeg {

inline constexpr int kMcuHeight = 16;  // luma rows per MCU row at 4:2:0

inline int mcuRowsOf(int height) { return (height + kMcuHeight - 1) / kMcuHeight; }

// Whether the encoder can read `picture` as it is described: a known format,
// a size JPEG can hold, rows long enough and planes present.
bool readablePicture(const PixelBuffer& picture);

class RowCompressor {
 public:
  RowCompressor();
  ~RowCompressor();
  RowCompressor(const RowCompressor&) = delete;
  RowCompressor& operator=(const RowCompressor&) = delete;

  // Encodes the MCU rows `mcuRows` (ascending, distinct, each below
  // mcuRowsOf(picture.height)) of a readable `picture` into `out` from its
  // start, growing it as needed; the JPEG's length goes to `size`. False when
  // libjpeg failed, `out` then holds nothing of use.
  bool encode(const PixelBuffer& picture, int quality, std::span<const int> mcuRows, std::vector<std::uint8_t>& out,
              std::size_t& size);

 private:
  struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
  };
  struct Destination {
    jpeg_destination_mgr pub;
    std::vector<std::uint8_t>* out = nullptr;
    std::size_t size = 0;
  };

  void prepare(const PixelBuffer& picture, std::span<const int> mcuRows);
  // Everything libjpeg does for one picture; errors leave it by longjmp, so
  // it holds nothing that needs destroying.
  void run(const PixelBuffer& picture, int quality, std::span<const int> mcuRows);
  void writeScanlines(const PixelBuffer& picture, std::span<const int> mcuRows);
  void writePlanes(const PixelBuffer& picture, std::span<const int> mcuRows);

  [[noreturn]] static void onError(j_common_ptr cinfo);
  static void initDestination(j_compress_ptr cinfo);
  static boolean emptyOutputBuffer(j_compress_ptr cinfo);
  static void termDestination(j_compress_ptr cinfo);

  jpeg_compress_struct cinfo_{};
  ErrorManager error_{};
  Destination destination_{};
  bool created_ = false;
  // Row pointers and one MCU row of each plane copied out, its right edge
  // repeated to a whole number of MCUs: libjpeg reads raw planes to the end
  // of their last block, and reads a copy just made from the cache.
  std::vector<JSAMPROW> rows_;
  std::vector<std::uint8_t> lumaStage_;
  std::vector<std::uint8_t> cbStage_;
  std::vector<std::uint8_t> crStage_;
};

}  // namespace corvane::platform::jpeg
