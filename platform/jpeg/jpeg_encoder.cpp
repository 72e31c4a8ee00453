#include <cmath>
#include <limits>

#include <turbojpeg.h>

#include "platform/image_encoder.hpp"

namespace corvane::platform {
namespace {

class TurboJpegEncoder final : public ImageEncoder {
 public:
  TurboJpegEncoder() : handle_(tjInitCompress()) {}
  ~TurboJpegEncoder() override {
    if (buffer_ != nullptr) tjFree(buffer_);
    if (handle_ != nullptr) tjDestroy(handle_);
  }
  TurboJpegEncoder(const TurboJpegEncoder&) = delete;
  TurboJpegEncoder& operator=(const TurboJpegEncoder&) = delete;

  std::span<const std::uint8_t> encodeJpeg(const PixelBuffer& image, double quality) override {
    if (handle_ == nullptr || image.data == nullptr || image.pixelFormat != kPixelFormat32BGRA) return {};
    if (image.width <= 0 || image.height <= 0) return {};
    if (image.bytesPerRow < static_cast<std::size_t>(image.width) * 4) return {};
    if (image.bytesPerRow > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};

    constexpr int kSubsampling = TJSAMP_420;
    unsigned long worst = tjBufSize(image.width, image.height, kSubsampling);
    if (worst == static_cast<unsigned long>(-1) || worst > static_cast<unsigned long>(std::numeric_limits<int>::max())) {
      return {};
    }
    // The buffer grows to the worst case of the largest picture seen and is
    // then reused, so steady streaming allocates nothing here.
    if (worst > capacity_) {
      if (buffer_ != nullptr) tjFree(buffer_);
      buffer_ = tjAlloc(static_cast<int>(worst));
      capacity_ = buffer_ != nullptr ? worst : 0;
      if (buffer_ == nullptr) return {};
    }
    unsigned long size = capacity_;
    int rc = tjCompress2(handle_, image.data, image.width, static_cast<int>(image.bytesPerRow), image.height,
                         TJPF_BGRA, &buffer_, &size, kSubsampling, jpegQualityPercent(quality),
                         TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
    if (rc != 0 || size == 0) return {};
    return {buffer_, static_cast<std::size_t>(size)};
  }

 private:
  tjhandle handle_;
  unsigned char* buffer_ = nullptr;
  unsigned long capacity_ = 0;
};

}  // namespace

int jpegQualityPercent(double quality) {
  if (!std::isfinite(quality)) return 72;
  long percent = std::lround(quality * 100.0);
  if (percent < 1) return 1;
  if (percent > 100) return 100;
  return static_cast<int>(percent);
}

std::unique_ptr<ImageEncoder> makeJpegImageEncoder() { return std::make_unique<TurboJpegEncoder>(); }

}  // namespace corvane::platform
