#include "tests/x11/silent_x_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace corvane::testing {
namespace {

void put8(std::vector<std::uint8_t>& b, std::uint8_t v) { b.push_back(v); }
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v));
  put16(b, static_cast<std::uint16_t>(v >> 16));
}
void pad(std::vector<std::uint8_t>& b, int n) { b.insert(b.end(), static_cast<std::size_t>(n), 0); }

// A successful set-up reply (little-endian): vendor "none", one pixmap
// format, one screen with one TrueColor visual of depth 24.
std::vector<std::uint8_t> setupReply() {
  std::vector<std::uint8_t> body;
  put32(body, 1);           // release
  put32(body, 0x00200000);  // resource id base
  put32(body, 0x001FFFFF);  // resource id mask
  put32(body, 0);           // motion buffer
  put16(body, 4);           // vendor length
  put16(body, 65535);       // maximum request length
  put8(body, 1);            // screens
  put8(body, 1);            // pixmap formats
  put8(body, 0);            // image byte order: LSB first
  put8(body, 0);            // bitmap bit order
  put8(body, 32);           // scanline unit
  put8(body, 32);           // scanline pad
  put8(body, 8);            // min keycode
  put8(body, 255);          // max keycode
  pad(body, 4);
  for (char c : std::string("none")) put8(body, static_cast<std::uint8_t>(c));
  put8(body, 24), put8(body, 32), put8(body, 32), pad(body, 5);  // pixmap format
  put32(body, 0x100);                                           // root
  put32(body, 0x20);                                            // colormap
  put32(body, 0xFFFFFF), put32(body, 0), put32(body, 0);         // white, black, input masks
  put16(body, 640), put16(body, 480), put16(body, 169), put16(body, 127);
  put16(body, 1), put16(body, 1);                               // installed maps
  put32(body, 0x21);                                            // root visual
  put8(body, 0), put8(body, 0), put8(body, 24), put8(body, 1);  // backing, save unders, depth, depths
  put8(body, 24), pad(body, 1), put16(body, 1), pad(body, 4);   // depth 24, one visual
  put32(body, 0x21), put8(body, 4), put8(body, 8), put16(body, 256);  // TrueColor, 8 bits, 256 entries
  put32(body, 0xFF0000), put32(body, 0xFF00), put32(body, 0xFF), pad(body, 4);

  std::vector<std::uint8_t> reply;
  put8(reply, 1), pad(reply, 1), put16(reply, 11), put16(reply, 0);
  put16(reply, static_cast<std::uint16_t>(body.size() / 4));
  reply.insert(reply.end(), body.begin(), body.end());
  return reply;
}

}  // namespace

SilentXServer::SilentXServer() {
  if (::pipe2(stop_, O_CLOEXEC) != 0) return;
  for (int n = 6000 + ::getpid() % 2000, tries = 0; tries < 100; ++n, ++tries) {
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (fd < 0) continue;
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::write(fd, pid.data(), pid.size()) < 0) {
    }
    ::close(fd);

    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // abstract: leading NUL
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(s, 8) == 0) {
      listener_ = s;
      display_ = ":" + std::to_string(n);
      lockFile_ = lock;
      break;
    }
    if (s >= 0) ::close(s);
    ::unlink(lock.c_str());
  }
  if (listener_ >= 0) thread_ = std::thread([this] { serve(); });
}

SilentXServer::~SilentXServer() {
  if (thread_.joinable()) {
    const char byte = 0;
    if (::write(stop_[1], &byte, 1) < 0) {
    }
    thread_.join();
  }
  if (listener_ >= 0) ::close(listener_);
  for (int fd : stop_) {
    if (fd >= 0) ::close(fd);
  }
  if (!lockFile_.empty()) ::unlink(lockFile_.c_str());
}

void SilentXServer::serve() {
  const std::vector<std::uint8_t> reply = setupReply();
  std::vector<int> clients;
  std::vector<bool> greeted;
  while (true) {
    std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (int c : clients) fds.push_back({c, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    const std::size_t polled = clients.size();  // a client accepted now was not polled yet
    if (fds[1].revents & POLLIN) {
      const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        clients.push_back(c);
        greeted.push_back(false);
      }
    }
    for (std::size_t i = 0; i < polled; ++i) {
      if ((fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      std::uint8_t buffer[4096];
      const ssize_t got = ::read(clients[i], buffer, sizeof buffer);
      if (got <= 0) {
        ::close(clients[i]);
        clients[i] = -1;
        continue;
      }
      // The set-up request is the client's first bytes (12 and its
      // authorisation, which is not looked at); everything after is left
      // unanswered.
      if (!greeted[i]) {
        greeted[i] = true;
        if (::write(clients[i], reply.data(), reply.size()) == static_cast<ssize_t>(reply.size())) ++clients_;
      }
    }
    for (std::size_t i = clients.size(); i-- > 0;) {
      if (clients[i] < 0) {
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
        greeted.erase(greeted.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  for (int c : clients) ::close(c);
}

}  // namespace corvane::testing
