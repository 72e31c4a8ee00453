#include "platform/jpeg/row_segments.hpp"

#include <cstring>

namespace corvane::platform::jpeg {
namespace {

std::size_t bigEndian16(const std::uint8_t* p) { return static_cast<std::size_t>(p[0]) << 8 | p[1]; }

}  // namespace

bool readLayout(std::span<const std::uint8_t> jpeg, int mcuRows, FrameLayout& layout) {
  layout.headerEnd = 0;
  layout.rows.clear();
  const std::uint8_t* data = jpeg.data();
  const std::size_t size = jpeg.size();
  if (mcuRows <= 0 || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;

  // Marker segments, each with its length, up to and including SOS.
  std::size_t pos = 2;
  for (;;) {
    if (pos + 4 > size || data[pos] != 0xFF) return false;
    const std::uint8_t marker = data[pos + 1];
    if (marker == 0xD8 || marker == 0xD9 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) return false;
    const std::size_t length = bigEndian16(data + pos + 2);
    if (length < 2 || pos + 2 + length > size) return false;
    pos += 2 + length;
    if (marker == 0xDA) break;
  }
  layout.headerEnd = pos;

  // The entropy-coded data: an 0xFF in it is either stuffed (FF 00) or a
  // marker, and the only markers there are the restarts and the final EOI.
  layout.rows.reserve(static_cast<std::size_t>(mcuRows));
  std::size_t begin = pos;
  for (;;) {
    const void* found = pos < size ? std::memchr(data + pos, 0xFF, size - pos) : nullptr;
    if (found == nullptr) return false;
    const std::size_t at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - data);
    if (at + 1 >= size) return false;
    const std::uint8_t next = data[at + 1];
    if (next == 0x00) {
      pos = at + 2;
      continue;
    }
    const int row = static_cast<int>(layout.rows.size());
    if (next == 0xD9) {
      layout.rows.push_back({begin, at});
      return at + 2 == size && row + 1 == mcuRows;
    }
    if (next != restartMarkerAfter(row) || row + 1 >= mcuRows) return false;
    layout.rows.push_back({begin, at});
    begin = pos = at + 2;
  }
}

bool setFrameHeight(std::span<std::uint8_t> header, int height) {
  std::uint8_t* data = header.data();
  const std::size_t size = header.size();
  if (height <= 0 || height > 0xFFFF || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  std::size_t pos = 2;
  while (pos + 4 <= size && data[pos] == 0xFF) {
    const std::uint8_t marker = data[pos + 1];
    const std::size_t length = bigEndian16(data + pos + 2);
    if (length < 2 || pos + 2 + length > size || marker == 0xDA) return false;
    // SOF0..SOF15 but DHT (C4), JPG (C8) and DAC (CC): precision, then height.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (length < 7) return false;
      data[pos + 5] = static_cast<std::uint8_t>(height >> 8);
      data[pos + 6] = static_cast<std::uint8_t>(height & 0xFF);
      return true;
    }
    pos += 2 + length;
  }
  return false;
}

}  // namespace corvane::platform::jpeg
