#include "host/core/frame_guard.hpp"

#include <cctype>
#include <string_view>

namespace corvane::host {
namespace {

// Header lines that give a request a body. The page and the socket are GET
// requests, which have none; bytes taken as a body would be read here as
// frames, out of step with the server library.
bool namesABody(std::string_view line) {
  for (std::string_view name : {std::string_view("content-length:"), std::string_view("transfer-encoding:")}) {
    if (line.substr(0, name.size()) == name) return true;
  }
  return false;
}

}  // namespace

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
        // The request must end where the server library ends it. Its parser
        // also ends lines at a bare line feed, so a request ended that way
        // would pass here as unfinished and its frames unread: every line
        // must end in CR LF.
        if (b == '\n' && (tail_ & 0xff) != '\r') {
          phase_ = Phase::Broken;
          return false;
        }
        tail_ = (tail_ << 8) | b;
        if (b == '\n') {
          if (namesABody(std::string_view(line_, lineHave_))) {
            phase_ = Phase::Broken;
            return false;
          }
          lineHave_ = 0;
        } else if (b != '\r' && lineHave_ < sizeof line_) {
          line_[lineHave_++] = static_cast<char>(std::tolower(b));
        }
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
