#pragma once
// A pipe that stands in for the host's end of standard input. Its buffer is
// made large enough for every test's input, so writing never blocks.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace corvane::testing {

class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << errno;
    readEnd = fds[0];
    writeEnd = fds[1];
    if (::fcntl(writeEnd, F_SETPIPE_SZ, 1 << 20) < 0) ADD_FAILURE() << "F_SETPIPE_SZ: " << errno;
  }
  ~Pipe() {
    closeWriteEnd();
    if (readEnd >= 0) ::close(readEnd);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(writeEnd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ADD_FAILURE() << "write: " << errno;
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void closeWriteEnd() {
    if (writeEnd >= 0) ::close(writeEnd);
    writeEnd = -1;
  }
  // Everything still unread in the pipe, once the write end is closed.
  std::string unread() {
    closeWriteEnd();
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(readEnd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
    return all;
  }

  int readEnd = -1;
  int writeEnd = -1;
};

}  // namespace corvane::testing
