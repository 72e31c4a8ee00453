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

// A port nobody listens on now on 127.0.0.1 (the kernel's pick, released
// again).
int freePort();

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
  // Sends a raw frame (for tests of misbehaving browsers); `final` false
  // leaves the message unfinished (a fragment).
  bool sendFrame(unsigned char opcode, const std::string& payload, bool mask = true, bool final = true);
  // The next data message; nothing on timeout or once the host has closed.
  std::optional<Message> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True once the host has closed the connection (within the timeout).
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Pongs seen so far by next() (which skips them), and the last one's payload.
  std::size_t pongs() const { return pongs_; }
  const std::string& lastPong() const { return lastPong_; }
  // Ends our sending side only (a half-closed socket): the host reads the
  // end of its input while it can still write to us.
  void shutdownWrite();
  // A receive buffer of `bytes` for the next connect(), so that a client
  // that stops reading is felt by the host at once.
  void setReceiveBuffer(int bytes) { receiveBuffer_ = bytes; }
  void close();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string in_;
  bool eof_ = false;
  std::size_t pongs_ = 0;
  std::string lastPong_;
  int receiveBuffer_ = 0;
};

}  // namespace corvane::testing
