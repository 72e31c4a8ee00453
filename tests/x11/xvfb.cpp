#include "tests/x11/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::testing {

std::vector<MonitorLayout> twoMonitors() { return {{"left", 0, 0, 1920, 1080}, {"right", 1920, 0, 1280, 1024}}; }

namespace {
// Everything the child needs is prepared before fork: a test process has
// threads, and the child may only make async-signal-safe calls.
pid_t spawn(const std::vector<std::string>& argv, int keepFd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  // A test that crashes takes its server along instead of leaving it behind.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  int devnull = open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
  }
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != keepFd) close(fd);
  }
  execvp(args[0], args.data());
  _exit(127);
}
}  // namespace

Xvfb::Xvfb(int width, int height, const std::vector<MonitorLayout>& monitors)
    : screen_(std::to_string(width) + "x" + std::to_string(height) + "x24") {
  // A test ends its server while a stream's thread may still be writing to
  // it; the product ignores SIGPIPE and sees the lost connection as an
  // error, and so does the test process.
  ::signal(SIGPIPE, SIG_IGN);
  // Ten numbers a process; a number in use (another process's block that
  // overlaps) is passed over. The last resort is any free number.
  const int first = 2000 + static_cast<int>(getpid() % 5000) * 10;
  for (int n = first; n < first + 40 && !running(); ++n) launch(":" + std::to_string(n), monitors);
  if (!running()) launch({}, monitors);
}

bool Xvfb::restart(const std::vector<MonitorLayout>& monitors) {
  const std::string display = display_;
  kill();
  if (display.empty()) return false;
  display_.clear();
  launch(display, monitors);
  return running() && display_ == display;
}

void Xvfb::launch(const std::string& display, const std::vector<MonitorLayout>& monitors) {
  int fds[2];
  if (pipe(fds) != 0) return;
  std::vector<std::string> argv{"Xvfb"};
  // With a display named, -displayfd still says when the server is ready.
  if (!display.empty()) argv.push_back(display);
  for (const char* a : {"-noreset", "-nolisten", "tcp", "-displayfd"}) argv.emplace_back(a);
  argv.push_back(std::to_string(fds[1]));
  for (const std::string& a : {std::string("-screen"), std::string("0"), screen_}) argv.push_back(a);
  pid_ = spawn(argv, fds[1]);
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (poll(&p, 1, 10000) > 0) {
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) {
    kill();
    return;
  }
  display_ = ":" + number;
  setenv("DISPLAY", display_.c_str(), 1);
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const MonitorLayout& m = monitors[i];
    const std::string geometry = std::to_string(m.width) + "/" + std::to_string(m.width / 4) + "x" +
                                 std::to_string(m.height) + "/" + std::to_string(m.height / 4) + "+" +
                                 std::to_string(m.x) + "+" + std::to_string(m.y);
    // The first monitor takes over the screen's only output, which removes
    // the automatic monitor that covers the whole screen.
    run({"xrandr", "--setmonitor", m.name, geometry, i == 0 ? "screen" : "none"});
  }
}

Xvfb::~Xvfb() { kill(); }

void Xvfb::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  stopped_ = true;
}

void Xvfb::resume() {
  if (pid_ <= 0 || !stopped_) return;
  ::kill(pid_, SIGCONT);
  stopped_ = false;
}

void Xvfb::kill() {
  if (pid_ <= 0) return;
  // A stopped server would take the signal only once resumed.
  resume();
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);  // a stopped server acts on the SIGTERM only once it runs
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

int Xvfb::run(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv, -1);
  if (pid < 0) return -1;
  // A tool that hangs on the server fails the step instead of the whole run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (true) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << argv.front() << " did not end within 20 s";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace corvane::testing
