#pragma once
// A small HTTP and WebSocket client for the host's tests, on 127.0.0.1
// only. Every wait has a bound.

#include <chrono>
#include <optional>
#include <string>

namespace corvane::testing {

struct HttpReply {
  int status = 0;
  std::string body;
};

// One GET; status 0 when the host did not answer within the timeout.
HttpReply httpGet(int port, const std::string& target, std::chrono::milliseconds timeout = std::chrono::seconds(5));

class WsClient {
 public:
  struct Message {
    bool binary = false;
    std::string data;
  };
  ~WsClient();
  // The upgrade; the HTTP status the host answered (101 when open).
  int connect(int port, const std::string& target, const std::string& origin);
  bool sendText(const std::string& text);
  // Bytes as they are, for frames no browser would send.
  bool sendRaw(const std::string& bytes);
  // Sends a raw frame (for tests of misbehaving browsers).
  bool sendFrame(unsigned char opcode, const std::string& payload, bool mask = true);
  // The next data message; nothing on timeout or once the host has closed.
  std::optional<Message> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True once the host has closed the connection (within the timeout).
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void close();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string in_;
  bool eof_ = false;
};

}  // namespace corvane::testing
