#include "host/core/frame_guard.hpp"

namespace corvane::host {

bool FrameGuard::feed(const unsigned char* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char b = data[i];
    switch (phase_) {
      case Phase::Broken:
        return false;
      case Phase::Request:
        if (++requestBytes_ > maxRequest_) {
          phase_ = Phase::Broken;
          return false;
        }
        tail_ = (tail_ << 8) | b;
        if (tail_ == 0x0d0a0d0a) phase_ = Phase::Header;
        break;
      case Phase::Header: {
        header_[headerHave_++] = b;
        if (headerHave_ < 2) break;
        std::size_t lenBytes = (header_[1] & 0x7f) == 126 ? 2 : (header_[1] & 0x7f) == 127 ? 8 : 0;
        std::size_t need = 2 + lenBytes + ((header_[1] & 0x80) ? 4 : 0);
        if (headerHave_ < need) break;
        std::uint64_t len = header_[1] & 0x7f;
        if (lenBytes) {
          len = 0;
          for (std::size_t k = 0; k < lenBytes; ++k) len = (len << 8) | header_[2 + k];
        }
        if (len > maxPayload_) {
          phase_ = Phase::Broken;
          return false;
        }
        headerHave_ = 0;
        payloadLeft_ = len;
        phase_ = len ? Phase::Payload : Phase::Header;
        break;
      }
      case Phase::Payload: {
        // Skip the payload in one step.
        std::uint64_t take = payloadLeft_ < n - i ? payloadLeft_ : n - i;
        payloadLeft_ -= take;
        i += static_cast<std::size_t>(take) - 1;
        if (!payloadLeft_) phase_ = Phase::Header;
        break;
      }
    }
  }
  return phase_ != Phase::Broken;
}

}  // namespace corvane::host
