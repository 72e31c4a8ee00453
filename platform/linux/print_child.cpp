#include "platform/linux/print_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/linux/forked_child.hpp"

namespace corvane::platform::linux_desktop {

namespace {

using Clock = std::chrono::steady_clock;

// What the child tells the job, one byte each.
constexpr char kShown = 'S';
constexpr char kPrinted = 'P';
constexpr char kCancelled = 'C';
constexpr char kFailed = 'F';

void sendByte(int fd, char byte) {
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

void announceShown(void* context) { sendByte(*static_cast<int*>(context), kShown); }

[[noreturn]] void childMain(const PrintChildRequest& job, int fd, pid_t parent) {
  // The dialog must not outlive the job (a host that kills the job takes the
  // dialog along). It lets go of the host's pipes: the toolkit's messages are
  // no answer of the job's, and a viewer that Preview starts outlives the
  // child and would hold them open after the job has ended.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);
  const int devnull = ::open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    dup2(devnull, STDIN_FILENO);
    dup2(devnull, STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
    if (devnull > STDERR_FILENO) ::close(devnull);
  }
  CorvanePrintRequest request = job.request;
  request.shown = announceShown;
  request.context = &fd;
  const int outcome = job.module->run(job.document, &request);
  sendByte(fd, outcome == corvanePrintPrinted ? kPrinted : outcome == corvanePrintCancelled ? kCancelled : kFailed);
  // No exit handlers: they belong to the job, and the toolkit's teardown is
  // no business of a process that is done.
  _exit(0);
}

// Ends the child if it still runs and reaps it. A child that has answered
// exits by itself; it gets a moment to do so.
void endChild(pid_t pid, bool answered) {
  if (answered) {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < deadline) {
      const pid_t done = waitpid(pid, nullptr, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) return;
      ::usleep(5000);
    }
  }
  ::kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

PrintResult runPrintChild(const PrintChildRequest& job, DisplayProbe& probe, const PrintTimings& timings) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return PrintResult::failed;
  const pid_t parent = getpid();
  const pid_t pid = forkWithDefaultSignals();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return PrintResult::failed;
  }
  if (pid == 0) {
    ::close(fds[0]);
    childMain(job, fds[1], parent);
  }
  ::close(fds[1]);

  const auto setUpDeadline = Clock::now() + timings.setUp;
  bool shown = false;
  std::optional<PrintResult> result;
  auto nextPing = Clock::now() + timings.pingEvery;
  while (!result) {
    const auto now = Clock::now();
    if (!shown && now >= setUpDeadline) break;
    if (now >= nextPing) {
      if (!probe.answers(timings.roundTrip)) break;
      nextPing = Clock::now() + timings.pingEvery;
      continue;
    }
    auto until = nextPing;
    if (!shown) until = std::min(until, setUpDeadline);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    char byte = 0;
    const ssize_t got = ::read(fds[0], &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the child ended without an answer
    switch (byte) {
      case kShown:
        shown = true;
        break;
      case kPrinted:
        result = PrintResult::printed;
        break;
      case kCancelled:
        result = PrintResult::cancelled;
        break;
      default:
        result = PrintResult::failed;
        break;
    }
  }
  ::close(fds[0]);
  endChild(pid, result.has_value());
  return result.value_or(PrintResult::failed);
}

}  // namespace corvane::platform::linux_desktop
