// Stand-ins until remote input injection lands.

#include "agent/capture/capture.hpp"

namespace corvane {

const KeyTable& keyNameTable() {
  static const KeyTable table;
  return table;
}

void Capture::input(const Packet&) {}

std::uint64_t Capture::flags() const { return 0; }

}  // namespace corvane
