#include "tests/support/process.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace corvane::testing {

namespace {

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Writing to a child that has already exited must come back as EPIPE, not
// kill the test program.
void ignoreSigpipeOnce() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const std::string& add : extra) {
        const std::string name = add.substr(0, add.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
        env.push_back(add);
    }
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

}  // namespace

ChildProcess::ChildProcess(std::string path, SpawnOptions options) : path_(std::move(path)) {
    ignoreSigpipeOnce();

    int in[2], out[2], err[2];
    // Close-on-exec so that children spawned by other threads at the same time
    // do not inherit our ends and keep the pipes open.
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    if (options.nonBlockingStdin) setNonBlocking(in[0]);
    if (options.nonBlockingStdout) setNonBlocking(out[1]);
    if (options.stdoutPipeBytes > 0) ::fcntl(out[1], F_SETPIPE_SZ, options.stdoutPipeBytes);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    // The child starts with default signal handling, whatever the test
    // program set for itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv{path_};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env = mergedEnvironment(options.env);
    std::vector<char*> argvp = pointers(argv);
    std::vector<char*> envp = pointers(env);

    const int rc = ::posix_spawn(&pid_, path_.c_str(), &actions, &attr, argvp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    stderr_fd_ = err[0];
    if (rc != 0) {
        pid_ = -1;
        closeFd(stdin_fd_);
        closeFd(stdout_fd_);
        closeFd(stderr_fd_);
        throw std::runtime_error("cannot start " + path_ + ": " + std::strerror(rc));
    }
    setNonBlocking(stdin_fd_);
    setNonBlocking(stdout_fd_);
    setNonBlocking(stderr_fd_);
}

ChildProcess::~ChildProcess() {
    closeFd(stdin_fd_);
    closeFd(stdout_fd_);
    closeFd(stderr_fd_);
    if (pid_ > 0 && !exit_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
}

bool ChildProcess::reap(bool block) {
    if (exit_) return true;
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    ProcessExit e;
    if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
    exit_ = e;
    return true;
}

void ChildProcess::kill(int signal) {
    if (pid_ > 0 && !reap(false)) ::kill(pid_, signal);
}

bool ChildProcess::readInto(int& fd, std::string& into) {
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        closeFd(fd);  // end of output, or an error we cannot recover from
        return false;
    }
}

bool ChildProcess::pump(Clock::time_point deadline, bool want_stdin_writable) {
    pollfd fds[3];
    nfds_t n = 0;
    if (stdout_fd_ >= 0) fds[n++] = {stdout_fd_, POLLIN, 0};
    if (stderr_fd_ >= 0) fds[n++] = {stderr_fd_, POLLIN, 0};
    if (want_stdin_writable && stdin_fd_ >= 0) fds[n++] = {stdin_fd_, POLLOUT, 0};
    if (n == 0) {
        // Nothing to wait on but the child itself: poll it in small steps.
        std::this_thread::sleep_for(std::min(1ms, std::chrono::milliseconds(remainingMs(deadline))));
        return Clock::now() < deadline;
    }
    const int ready = ::poll(fds, n, remainingMs(deadline));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) return Clock::now() < deadline;
    if (stdout_fd_ >= 0) readInto(stdout_fd_, stdout_);
    if (stderr_fd_ >= 0) readInto(stderr_fd_, stderr_);
    return true;
}

bool ChildProcess::writeStdin(std::string_view bytes, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
        if (stdin_fd_ < 0) return false;
        const ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!pump(deadline, true)) return false;
    }
    return true;
}

bool ChildProcess::writeStdinWithoutReading(std::string_view bytes, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
        if (stdin_fd_ < 0) return false;
        const ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        pollfd writable{stdin_fd_, POLLOUT, 0};
        if (::poll(&writable, 1, remainingMs(deadline)) <= 0) return false;
    }
    return true;
}

std::string ChildProcess::readStdoutSome(std::size_t max, std::chrono::milliseconds timeout) {
    std::string out = std::exchange(stdout_, std::string());
    if (stdout_fd_ < 0) return out;
    pollfd readable{stdout_fd_, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(timeout.count())) <= 0) return out;
    std::string buffer(max, '\0');
    ssize_t n;
    do {
        n = ::read(stdout_fd_, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        out.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        closeFd(stdout_fd_);
    }
    return out;
}

std::optional<ProcessExit> ChildProcess::waitForExitWithoutReading(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!reap(false)) {
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return exit_;
}

void ChildProcess::closeStdin() { closeFd(stdin_fd_); }

void ChildProcess::closeStdout() { closeFd(stdout_fd_); }

std::optional<std::string> ChildProcess::readStdoutLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        const std::size_t lf = stdout_.find('\n');
        if (lf != std::string::npos) {
            std::string line = stdout_.substr(0, lf);
            stdout_.erase(0, lf + 1);
            return line;
        }
        if (stdout_fd_ < 0) return std::nullopt;
        if (!pump(deadline, false)) return std::nullopt;
    }
}

std::string ChildProcess::readStdoutToEnd(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (stdout_fd_ >= 0 && pump(deadline, false)) {
    }
    return std::exchange(stdout_, std::string());
}

std::optional<ProcessExit> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!reap(false)) {
        if (!pump(deadline, false)) return std::nullopt;
    }
    // The child is gone; whatever it wrote is already in the pipes, unless
    // something it started still holds them open, so drain only briefly.
    const auto drain = std::min(deadline, Clock::now() + 1s);
    while (outputOpen() && pump(drain, false)) {
    }
    return exit_;
}

RunResult runProcess(const std::string& path, std::string_view input, SpawnOptions options,
                     std::chrono::milliseconds timeout) {
    ChildProcess child(path, std::move(options));
    child.writeStdin(input, timeout);
    child.closeStdin();
    RunResult result;
    result.exit = child.waitForExit(timeout);
    result.out = child.readStdoutToEnd(0ms);
    result.err = child.stderrText();
    return result;
}

int threadCount() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
  }
  return n;
}

}  // namespace corvane::testing
