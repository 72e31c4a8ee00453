#include "platform/wayland/frame_changes_wayland.hpp"

#include <algorithm>
#include <cstring>

namespace corvane::platform::wayland {

void addRows(std::vector<RowSpan>& rows, RowSpan span) {
  if (span.end <= span.begin) return;
  auto at = std::lower_bound(rows.begin(), rows.end(), span,
                             [](const RowSpan& a, const RowSpan& b) { return a.begin < b.begin; });
  at = rows.insert(at, span);
  // Merge with the one before, then swallow those after that it reaches.
  if (at != rows.begin() && std::prev(at)->end >= at->begin) {
    std::prev(at)->end = std::max(std::prev(at)->end, at->end);
    at = std::prev(rows.erase(at));
  }
  while (std::next(at) != rows.end() && std::next(at)->begin <= at->end) {
    at->end = std::max(at->end, std::next(at)->end);
    rows.erase(std::next(at));
  }
}

std::vector<RowSpan> scaleRows(const std::vector<RowSpan>& rows, int fromHeight, int toHeight) {
  std::vector<RowSpan> scaled;
  if (fromHeight <= 0 || toHeight <= 0) return scaled;
  for (const RowSpan& r : rows) {
    const long long begin = static_cast<long long>(r.begin) * toHeight / fromHeight - 1;
    const long long end = (static_cast<long long>(r.end) * toHeight + fromHeight - 1) / fromHeight + 1;
    addRows(scaled, {static_cast<int>(std::clamp<long long>(begin, 0, toHeight)),
                     static_cast<int>(std::clamp<long long>(end, 0, toHeight))});
  }
  return scaled;
}

std::vector<RowSpan> FrameChanges::absorb(const std::uint8_t* data, int width, int height, std::size_t stride) {
  std::vector<RowSpan> changed;
  if (!data || width <= 0 || height <= 0 || stride < static_cast<std::size_t>(width) * 4) return changed;
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  if (width != width_ || height != height_ || copy_.empty()) {
    width_ = width;
    height_ = height;
    copy_.resize(rowBytes * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) std::memcpy(&copy_[y * rowBytes], data + y * stride, rowBytes);
    changed.push_back({0, height});
    return changed;
  }
  const std::size_t tileBytes = kTileSize * 4;
  for (int band = 0; band < height; band += kTileSize) {
    const int bandEnd = std::min(height, band + kTileSize);
    bool differs = false;
    // Tile by tile, row by row inside a tile: the first difference settles
    // the band, so an unchanged screen costs one pass and a changed one less.
    for (std::size_t x = 0; x < rowBytes && !differs; x += tileBytes) {
      const std::size_t n = std::min(tileBytes, rowBytes - x);
      for (int y = band; y < bandEnd; ++y) {
        if (std::memcmp(&copy_[y * rowBytes + x], data + y * stride + x, n) != 0) {
          differs = true;
          break;
        }
      }
    }
    if (!differs) continue;
    for (int y = band; y < bandEnd; ++y) std::memcpy(&copy_[y * rowBytes], data + y * stride, rowBytes);
    addRows(changed, {band, bandEnd});
  }
  return changed;
}

}  // namespace corvane::platform::wayland
