#include "platform/jpeg/row_compressor.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include <jerror.h>

namespace corvane::platform::jpeg {
namespace {

constexpr int kMaxDimension = 65500;  // JPEG_MAX_DIMENSION

std::size_t chromaWidthOf(int width) { return static_cast<std::size_t>(width + 1) / 2; }
int chromaHeightOf(int height) { return (height + 1) / 2; }
// Raw planes are read to the end of the last MCU: 16 luma and 8 chroma
// columns per MCU.
std::size_t paddedLumaWidth(int width) { return static_cast<std::size_t>(width + 15) / 16 * 16; }

// A compressor has nothing to say that a frame needs; libjpeg would print to
// standard error, which is not ours to write.
void keepQuiet(j_common_ptr) {}

// Copies `width` samples and repeats the last up to `padded`.
void copyPadded(std::uint8_t* to, const std::uint8_t* from, std::size_t width, std::size_t padded) {
  std::memcpy(to, from, width);
  std::memset(to + width, from[width - 1], padded - width);
}

}  // namespace

bool readablePicture(const PixelBuffer& picture) {
  if (picture.data == nullptr || picture.width <= 0 || picture.height <= 0) return false;
  if (picture.width > kMaxDimension || picture.height > kMaxDimension) return false;
  if (picture.bytesPerRow > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  const auto width = static_cast<std::size_t>(picture.width);
  if (picture.pixelFormat == kPixelFormat32BGRA) return picture.bytesPerRow >= width * 4;
  if (picture.pixelFormat != kPixelFormat420PlanarFullRange) return false;
  if (picture.cb == nullptr || picture.cr == nullptr) return false;
  if (picture.chromaBytesPerRow > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  return picture.bytesPerRow >= width && picture.chromaBytesPerRow >= chromaWidthOf(picture.width);
}

RowCompressor::RowCompressor() {
  cinfo_.err = jpeg_std_error(&error_.pub);
  error_.pub.error_exit = onError;
  error_.pub.output_message = keepQuiet;
  destination_.pub.init_destination = initDestination;
  destination_.pub.empty_output_buffer = emptyOutputBuffer;
  destination_.pub.term_destination = termDestination;
  if (setjmp(error_.jump) != 0) return;  // out of memory: every encode fails
  jpeg_create_compress(&cinfo_);
  created_ = true;
  cinfo_.dest = &destination_.pub;
}

RowCompressor::~RowCompressor() {
  if (created_) jpeg_destroy_compress(&cinfo_);
}

void RowCompressor::onError(j_common_ptr cinfo) {
  // pub is the first member, so libjpeg's pointer is the whole manager's.
  std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

void RowCompressor::initDestination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  d->pub.next_output_byte = d->out->data();
  d->pub.free_in_buffer = d->out->size();
}

boolean RowCompressor::emptyOutputBuffer(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  // The whole buffer is full: keep it and go on in a larger one.
  const std::size_t used = d->out->size();
  bool grown = true;
  try {
    d->out->resize(std::max<std::size_t>(used * 2, 64 * 1024));
  } catch (const std::bad_alloc&) {
    grown = false;
  }
  if (!grown) {
    cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
    cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
  }
  d->pub.next_output_byte = d->out->data() + used;
  d->pub.free_in_buffer = d->out->size() - used;
  return TRUE;
}

void RowCompressor::termDestination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  d->size = d->out->size() - d->pub.free_in_buffer;
}

void RowCompressor::prepare(const PixelBuffer& picture, std::span<const int> mcuRows) {
  if (picture.pixelFormat == kPixelFormat32BGRA) {
    rows_.resize(mcuRows.size() * kMcuHeight);
    return;
  }
  rows_.resize(2 * kMcuHeight);  // 16 luma rows, then 8 Cb and 8 Cr
  const std::size_t padded = paddedLumaWidth(picture.width);
  lumaStage_.resize(padded * kMcuHeight);
  cbStage_.resize(padded / 2 * (kMcuHeight / 2));
  crStage_.resize(padded / 2 * (kMcuHeight / 2));
}

bool RowCompressor::encode(const PixelBuffer& picture, int quality, std::span<const int> mcuRows,
                           std::vector<std::uint8_t>& out, std::size_t& size) {
  size = 0;
  if (!created_ || mcuRows.empty() || !readablePicture(picture)) return false;
  try {
    prepare(picture, mcuRows);
    // A first guess of the coded size; the destination grows past it when
    // needed, and the buffer is kept for the next frames.
    const std::size_t guess = static_cast<std::size_t>(picture.width) * mcuRows.size() * kMcuHeight / 2 + 4096;
    if (out.size() < guess) out.resize(guess);
  } catch (const std::bad_alloc&) {
    return false;
  }
  destination_.out = &out;
  destination_.size = 0;
  if (setjmp(error_.jump) != 0) {
    jpeg_abort_compress(&cinfo_);
    return false;
  }
  run(picture, quality, mcuRows);
  size = destination_.size;
  return size > 0;
}

void RowCompressor::run(const PixelBuffer& picture, int quality, std::span<const int> mcuRows) {
  const bool planar = picture.pixelFormat == kPixelFormat420PlanarFullRange;
  // The stacked rows: all 16 rows high but the picture's last, which keeps
  // its own height and so is padded at the bottom exactly as in a whole
  // encode.
  const int lastRow = mcuRowsOf(picture.height) - 1;
  int height = static_cast<int>(mcuRows.size()) * kMcuHeight;
  if (mcuRows.back() == lastRow) height -= lastRow * kMcuHeight + kMcuHeight - picture.height;

  cinfo_.image_width = static_cast<JDIMENSION>(picture.width);
  cinfo_.image_height = static_cast<JDIMENSION>(height);
  cinfo_.input_components = planar ? 3 : 4;
  cinfo_.in_color_space = planar ? JCS_YCbCr : JCS_EXT_BGRA;
  jpeg_set_defaults(&cinfo_);
  jpeg_set_colorspace(&cinfo_, JCS_YCbCr);
  cinfo_.comp_info[0].h_samp_factor = 2;
  cinfo_.comp_info[0].v_samp_factor = 2;
  for (int c = 1; c < 3; ++c) {
    cinfo_.comp_info[c].h_samp_factor = 1;
    cinfo_.comp_info[c].v_samp_factor = 1;
  }
  jpeg_set_quality(&cinfo_, quality, TRUE);
  cinfo_.dct_method = JDCT_IFAST;
  cinfo_.optimize_coding = FALSE;
  cinfo_.restart_interval = 0;
  cinfo_.restart_in_rows = 1;
  cinfo_.raw_data_in = planar ? TRUE : FALSE;
  jpeg_start_compress(&cinfo_, TRUE);
  if (planar) {
    writePlanes(picture, mcuRows);
  } else {
    writeScanlines(picture, mcuRows);
  }
  jpeg_finish_compress(&cinfo_);
}

void RowCompressor::writeScanlines(const PixelBuffer& picture, std::span<const int> mcuRows) {
  std::size_t n = 0;
  for (int mcuRow : mcuRows) {
    const int end = std::min(picture.height, (mcuRow + 1) * kMcuHeight);
    for (int y = mcuRow * kMcuHeight; y < end; ++y) {
      rows_[n++] = const_cast<JSAMPROW>(picture.data + static_cast<std::size_t>(y) * picture.bytesPerRow);
    }
  }
  JSAMPARRAY next = rows_.data();
  while (cinfo_.next_scanline < cinfo_.image_height) {
    const JDIMENSION wrote = jpeg_write_scanlines(&cinfo_, next, cinfo_.image_height - cinfo_.next_scanline);
    if (wrote == 0) break;  // cannot happen with a destination that grows; finish reports the shortfall
    next += wrote;
  }
}

void RowCompressor::writePlanes(const PixelBuffer& picture, std::span<const int> mcuRows) {
  const std::size_t width = static_cast<std::size_t>(picture.width);
  const std::size_t chromaWidth = chromaWidthOf(picture.width);
  const std::size_t padded = paddedLumaWidth(picture.width);
  const int chromaHeight = chromaHeightOf(picture.height);
  JSAMPROW* luma = rows_.data();
  JSAMPROW* cb = luma + kMcuHeight;
  JSAMPROW* cr = cb + kMcuHeight / 2;
  JSAMPARRAY planes[3] = {luma, cb, cr};
  // Every MCU row is copied out, also when the planes could be read where
  // they are: they were made on another core and are not in this one's
  // cache, and libjpeg reads them in 8x8 blocks down 16 rows at once, which
  // no prefetcher follows, so each block waited on memory (a third of the
  // encode of a 1600x900 frame). A plain copy streams them in at a fraction
  // of that, and the blocks are then read from the cache.
  for (int mcuRow : mcuRows) {
    // Rows below the picture repeat its last, as libjpeg pads scanlines.
    for (int i = 0; i < kMcuHeight; ++i) {
      const int y = std::min(mcuRow * kMcuHeight + i, picture.height - 1);
      const std::uint8_t* from = picture.data + static_cast<std::size_t>(y) * picture.bytesPerRow;
      luma[i] = lumaStage_.data() + static_cast<std::size_t>(i) * padded;
      copyPadded(luma[i], from, width, padded);
    }
    for (int i = 0; i < kMcuHeight / 2; ++i) {
      const int y = std::min(mcuRow * (kMcuHeight / 2) + i, chromaHeight - 1);
      const std::uint8_t* fromCb = picture.cb + static_cast<std::size_t>(y) * picture.chromaBytesPerRow;
      const std::uint8_t* fromCr = picture.cr + static_cast<std::size_t>(y) * picture.chromaBytesPerRow;
      cb[i] = cbStage_.data() + static_cast<std::size_t>(i) * (padded / 2);
      cr[i] = crStage_.data() + static_cast<std::size_t>(i) * (padded / 2);
      copyPadded(cb[i], fromCb, chromaWidth, padded / 2);
      copyPadded(cr[i], fromCr, chromaWidth, padded / 2);
    }
    if (jpeg_write_raw_data(&cinfo_, planes, kMcuHeight) == 0) break;
  }
}

}  // namespace corvane::platform::jpeg
