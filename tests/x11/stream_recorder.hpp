#pragma once
// Collects what a display stream delivers, for the backend-level tests.

#include "platform/screen_capture.hpp"

#include <libyuv/convert_argb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace corvane::testing {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgra;  // tightly packed; planes are converted as a decoder shows them
  std::uint32_t pixelFormat = 0;  // as delivered
  std::uint64_t source = 0;
  std::uint64_t sequence = 0;
  std::optional<std::vector<platform::RowSpan>> changedRows;
  std::optional<platform::Point> pointer;
  std::uint32_t rgbAt(int x, int y) const {
    const std::uint8_t* p = bgra.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
  }
};

class StreamRecorder final : public platform::StreamOutput, public platform::StreamDelegate {
 public:
  void streamDidOutputSample(platform::Stream&, const platform::SampleBuffer& sample,
                             platform::OutputType type) override {
    std::lock_guard lock(mutex_);
    if (type != platform::OutputType::screen) return;
    if (sample.frameStatus == 0 && sample.pixels) {
      Picture p;
      p.width = sample.pixels->width;
      p.height = sample.pixels->height;
      const platform::PixelBuffer& in = *sample.pixels;
      if (in.pixelFormat == platform::kPixelFormat420PlanarFullRange) {
        p.bgra.resize(static_cast<std::size_t>(p.width) * p.height * 4);
        libyuv::J420ToARGB(in.data, static_cast<int>(in.bytesPerRow), in.cb, static_cast<int>(in.chromaBytesPerRow),
                           in.cr, static_cast<int>(in.chromaBytesPerRow), p.bgra.data(), p.width * 4, p.width,
                           p.height);
      } else {
        for (int row = 0; row < p.height; ++row) {
          const std::uint8_t* from = in.data + row * in.bytesPerRow;
          p.bgra.insert(p.bgra.end(), from, from + p.width * 4);
        }
      }
      p.pixelFormat = in.pixelFormat;
      p.source = in.source;
      p.sequence = in.sequence;
      p.changedRows = in.changedRows;
      p.pointer = sample.pointer;
      pictures_.push_back(std::move(p));
    } else {
      ++idle_;
    }
    changed_.notify_all();
  }
  void streamDidStop(platform::Stream&, const platform::Failure& failure) override {
    std::lock_guard lock(mutex_);
    failure_ = failure;
    changed_.notify_all();
  }

  // Waits for the n-th picture (1-based); none on timeout.
  std::optional<Picture> waitForPicture(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return pictures_.size() >= n; })) return std::nullopt;
    return pictures_[n - 1];
  }
  std::optional<platform::Failure> waitForFailure(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return failure_.has_value(); });
    return failure_;
  }
  // Waits until `count` more idle samples arrived than when called.
  bool waitForIdle(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    const std::size_t target = idle_ + count;
    return changed_.wait_for(lock, timeout, [&] { return idle_ >= target; });
  }
  std::size_t pictureCount() {
    std::lock_guard lock(mutex_);
    return pictures_.size();
  }
  std::size_t idleCount() {
    std::lock_guard lock(mutex_);
    return idle_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Picture> pictures_;
  std::size_t idle_ = 0;
  std::optional<platform::Failure> failure_;
};

}  // namespace corvane::testing
