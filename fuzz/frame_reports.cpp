// Arbitrary displays, pointers and window lists (members missing, negative
// sizes, huge, infinite or NaN values) through the reports that follow each
// frame: a report, when there is one, is always a line the writer accepts,
// and the pointer's fractions lie within 0...1.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/cursor.hpp"
#include "fuzz/fuzz_input.hpp"

namespace {

using namespace corvane;
using platform::Rect;

class Input : public corvane::fuzz::FuzzInput {
 public:
  using FuzzInput::FuzzInput;

  // Small whole numbers most of the time, any double now and then.
  double coordinate() {
    const std::uint8_t kind = take<std::uint8_t>();
    if (kind < 200) return static_cast<double>(take<std::int16_t>());
    return take<double>();
  }
  Rect rect() { return Rect{coordinate(), coordinate(), coordinate(), coordinate()}; }
};

// Every report must be a line the writer accepts (all numbers finite).
void checkWritable(const Packet& packet) {
  std::string line;
  if (!serialisePacket(packet, line)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const Rect display = in.rect();
  const platform::Point pointer{in.coordinate(), in.coordinate()};
  const std::int64_t frontmost = in.take<std::uint8_t>() % 4;

  std::vector<platform::WindowListEntry> windows;
  while (!in.empty() && windows.size() < 64) {
    const std::uint8_t present = in.take<std::uint8_t>();
    platform::WindowListEntry entry;
    if (present & 1) entry.ownerProcess = in.take<std::uint8_t>() % 4;
    if (present & 2) entry.layer = (present & 8) ? in.take<std::int8_t>() : 0;
    if (present & 4) entry.bounds = in.rect();
    windows.push_back(entry);
  }

  if (auto packet = windowFocusReport(display, frontmost, windows)) checkWritable(*packet);
  if (auto packet = cursorReport(display, pointer)) {
    checkWritable(*packet);
    // The pointer is tested against the display after the division, so its
    // fractions hold exactly; the window's may round past an edge by a hair
    // when a rectangle's values are far apart in magnitude.
    for (const char* key : {"x", "y"}) {
      const double v = (*packet)[key].get<double>();
      if (!(v >= 0 && v <= 1)) std::abort();
    }
  }
  return 0;
}
