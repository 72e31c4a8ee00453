#pragma once
// Watches the bytes a browser sends on one connection and refuses a
// WebSocket frame that claims more than a set size, before the server
// library sees its header and reserves room for all it claims. Every
// response of this host closes its connection, so a connection carries one
// HTTP request; whatever follows its blank line is WebSocket frames. A
// request whose end the server library could see elsewhere (a line ended by
// a bare line feed, a body) is refused.

#include <cstddef>
#include <cstdint>

namespace corvane::host {

class FrameGuard {
 public:
  explicit FrameGuard(std::uint64_t maxPayload = 64 * 1024, std::size_t maxRequest = 16 * 1024)
      : maxPayload_(maxPayload), maxRequest_(maxRequest) {}

  // The next bytes read; false once the stream has broken a bound (and for
  // ever after).
  bool feed(const unsigned char* data, std::size_t n);

 private:
  enum class Phase { Request, Header, Payload, Broken };
  std::uint64_t maxPayload_;
  std::size_t maxRequest_;
  Phase phase_ = Phase::Request;
  std::size_t requestBytes_ = 0;
  std::uint32_t tail_ = 0;  // the last four request bytes, to find "\r\n\r\n"
  char line_[20] = {};      // the start of the request's current line, in lower case
  std::size_t lineHave_ = 0;
  unsigned char header_[14] = {};
  std::size_t headerHave_ = 0;
  std::uint64_t payloadLeft_ = 0;
};

}  // namespace corvane::host
