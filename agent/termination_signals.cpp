#include "agent/termination_signals.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace corvane {
namespace {

std::atomic<int> readEnd{-1};
std::atomic<int> writeEnd{-1};

void onTerminationSignal(int) {
  // Async-signal-safe only: one write, errno kept for the interrupted code.
  const int saved = errno;
  const char byte = 1;
  const int fd = writeEnd.load(std::memory_order_relaxed);
  if (fd >= 0) (void)!::write(fd, &byte, 1);  // a full pipe is already readable
  errno = saved;
}

}  // namespace

void installTerminationSignals() {
  if (readEnd.load() >= 0) return;
  int fds[2];
  if (::pipe(fds) != 0) return;  // without the pipe the signals keep their default action
  for (int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  writeEnd.store(fds[1]);
  readEnd.store(fds[0]);
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls resume: every wait that must end on a signal
  // polls the pipe instead of relying on EINTR.
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

int terminationFd() { return readEnd.load(); }

bool terminationRequested() {
  const int fd = readEnd.load();
  if (fd < 0) return false;
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
}

}  // namespace corvane
