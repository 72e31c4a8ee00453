#include "platform/wayland/frame_changes_wayland.hpp"

#include <algorithm>
#include <cstring>

// The state on the stack for hashing padded rows; the hashing itself goes
// through the library's choice of vector code.
#define XXH_STATIC_LINKING_ONLY
#include <xxh_x86dispatch.h>

namespace corvane::platform::wayland {

namespace {

// The rows [begin, end) of a buffer, `rowBytes` of each: the same value
// whether the rows lie back to back or not.
std::uint64_t hashRows(const std::uint8_t* data, std::size_t stride, std::size_t rowBytes, int begin, int end) {
  if (stride == rowBytes) {
    return XXH3_64bits(data + static_cast<std::size_t>(begin) * stride, rowBytes * static_cast<std::size_t>(end - begin));
  }
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  for (int y = begin; y < end; ++y) XXH3_64bits_update(&state, data + static_cast<std::size_t>(y) * stride, rowBytes);
  return XXH3_64bits_digest(&state);
}

}  // namespace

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

std::vector<RowSpan> FrameChanges::absorb(const std::uint8_t* data, int width, int height, std::size_t stride,
                                          const std::vector<RowSpan>* redrawn) {
  std::vector<RowSpan> changed;
  if (!data || width <= 0 || height <= 0 || stride < static_cast<std::size_t>(width) * 4) return changed;
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  const std::uint8_t* last = picture_;
  const std::size_t lastStride = stride_;
  picture_ = data;
  stride_ = stride;
  if (width != width_ || height != height_ || !last) {
    width_ = width;
    height_ = height;
    bands_.assign(static_cast<std::size_t>((height + kTileSize - 1) / kTileSize), Band{});
    changed.push_back({0, height});
    return changed;
  }
  const std::size_t tileBytes = kTileSize * 4;
  auto next = redrawn ? redrawn->begin() : std::vector<RowSpan>::const_iterator{};
  for (int band = 0; band < height; band += kTileSize) {
    const int bandEnd = std::min(height, band + kTileSize);
    Band& state = bands_[static_cast<std::size_t>(band / kTileSize)];
    if (redrawn) {
      // Not redrawn: the rows are the last picture's, and so is a hash of
      // them.
      while (next != redrawn->end() && next->end <= band) ++next;
      if (next == redrawn->end() || next->begin >= bandEnd) {
        state.changedLast = false;
        continue;
      }
    }
    if (state.hashed && !state.changedLast) {
      // Still last time: one read of the new rows, none of the last ones.
      const std::uint64_t hash = hashRows(data, stride, rowBytes, band, bandEnd);
      state.changedLast = hash != state.hash;
      state.hash = hash;
      if (state.changedLast) addRows(changed, {band, bandEnd});
      continue;
    }
    bool differs = false;
    // Tile by tile, row by row inside a tile: the first difference settles
    // the band, so an unchanged screen costs one pass and a changed one less.
    for (std::size_t x = 0; x < rowBytes && !differs; x += tileBytes) {
      const std::size_t n = std::min(tileBytes, rowBytes - x);
      for (int y = band; y < bandEnd; ++y) {
        if (std::memcmp(last + y * lastStride + x, data + y * stride + x, n) != 0) {
          differs = true;
          break;
        }
      }
    }
    if (differs) {
      state.hashed = false;
      addRows(changed, {band, bandEnd});
    } else if (!state.hashed) {
      // The rows were just read whole: hashing them now is cheap.
      state.hash = hashRows(data, stride, rowBytes, band, bandEnd);
      state.hashed = true;
    }
    state.changedLast = differs;
  }
  return changed;
}

void FrameChanges::forget() {
  picture_ = nullptr;
  stride_ = 0;
}

}  // namespace corvane::platform::wayland
