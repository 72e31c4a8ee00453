#include "tests/x11/ws_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

int dial(int port, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connecting, so that the window offered to the host is small.
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool readSome(int fd, std::string& into, Clock::time_point deadline, bool& eof) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) {
    eof = true;
    return false;
  }
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

HttpReply httpGet(int port, const std::string& target, std::chrono::milliseconds timeout) {
  HttpReply r;
  int fd = dial(port);
  if (fd < 0) return r;
  writeAll(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                   "\r\nConnection: close\r\n\r\n");
  std::string in;
  bool eof = false;
  auto deadline = Clock::now() + timeout;
  while (!eof && readSome(fd, in, deadline, eof)) {
  }
  ::close(fd);
  if (in.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(in.c_str() + 9);
  auto body = in.find("\r\n\r\n");
  if (body != std::string::npos) r.body = in.substr(body + 4);
  return r;
}

WsClient::~WsClient() { close(); }

void WsClient::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void WsClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int WsClient::connect(int port, const std::string& target, const std::string& origin) {
  fd_ = dial(port, receiveBuffer_);
  if (fd_ < 0) return 0;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n";
  if (!origin.empty()) req += "Origin: " + origin + "\r\n";
  req += "\r\n";
  if (!writeAll(fd_, req)) return 0;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (in_.find("\r\n\r\n") == std::string::npos) {
    if (!readSome(fd_, in_, deadline, eof_)) return 0;
  }
  int status = in_.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(in_.c_str() + 9) : 0;
  in_.erase(0, in_.find("\r\n\r\n") + 4);
  return status;
}

bool WsClient::sendFrame(unsigned char opcode, const std::string& payload, bool mask, bool final) {
  if (fd_ < 0) return false;
  std::string f;
  f.push_back(static_cast<char>((final ? 0x80 : 0) | opcode));
  unsigned char m = mask ? 0x80 : 0;
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(m | payload.size()));
  } else if (payload.size() < 65536) {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(m | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
  }
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (mask) f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    f.push_back(static_cast<char>(payload[i] ^ (mask ? key[i % 4] : 0)));
  return writeAll(fd_, f);
}

bool WsClient::sendRaw(const std::string& bytes) { return fd_ >= 0 && writeAll(fd_, bytes); }

bool WsClient::sendText(const std::string& text) { return sendFrame(0x1, text); }

bool WsClient::fill(Clock::time_point deadline) { return fd_ >= 0 && !eof_ && readSome(fd_, in_, deadline, eof_); }

std::optional<WsClient::Message> WsClient::next(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Frames are taken from the front by an offset, and the buffer is
  // compacted only before it is filled again: a flood of small frames must
  // not cost a copy of the whole buffer each.
  std::size_t pos = 0;
  for (;;) {
    std::size_t have = in_.size() - pos;
    if (have >= 2) {
      auto b = reinterpret_cast<const unsigned char*>(in_.data() + pos);
      unsigned op = b[0] & 0x0f;
      std::size_t len = b[1] & 0x7f, at = 2;
      bool whole = true;
      if (len == 126) {
        whole = have >= 4;
        if (whole) len = (std::size_t{b[2]} << 8) | b[3], at = 4;
      } else if (len == 127) {
        whole = have >= 10;
        if (whole) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
          at = 10;
        }
      }
      if (whole && have >= at + len) {
        std::string data = in_.substr(pos + at, len);
        pos += at + len;
        if (op == 0x8 || op == 0x1 || op == 0x2) in_.erase(0, pos);
        if (op == 0x8) {
          eof_ = true;
          return std::nullopt;
        }
        if (op == 0x1 || op == 0x2) return Message{op == 0x2, std::move(data)};
        if (op == 0xA) {
          ++pongs_;
          lastPong_ = std::move(data);
        }
        continue;  // pings and pongs
      }
    }
    in_.erase(0, pos);
    pos = 0;
    if (!fill(deadline)) return std::nullopt;
  }
}

bool WsClient::closedByPeer(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (!next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())) && eof_) return true;
  }
  return eof_;
}

}  // namespace corvane::testing
