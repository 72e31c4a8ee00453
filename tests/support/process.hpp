#pragma once

// Runs a real binary as a child over three pipes, the way the host does, so
// end-to-end tests can feed it bytes and read back what it wrote. Every wait
// has a timeout: a test that finds the child hung fails instead of hanging.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

using namespace std::chrono_literals;

struct ProcessExit {
    int code = -1;    // exit status when the child exited normally
    int signal = 0;   // terminating signal, 0 when it exited normally

    bool exitedWith(int status) const { return signal == 0 && code == status; }
};

struct SpawnOptions {
    std::vector<std::string> args;  // argv[1..]; argv[0] is the path
    std::vector<std::string> env;   // "NAME=value" added to (or replacing in) ours
    // The child's own ends made non-blocking before it starts, as a host
    // whose event loop sets O_NONBLOCK on the descriptors it hands over does
    // (the child's descriptor is then the same open file, so the flag is the
    // child's too).
    bool nonBlockingStdin = false;
    bool nonBlockingStdout = false;
    // The capacity of the child's standard output pipe in bytes; 0 keeps the
    // system's default. A small one makes a slow reader felt at once.
    int stdoutPipeBytes = 0;
};

class ChildProcess {
public:
    // Throws std::runtime_error when the binary cannot be started.
    explicit ChildProcess(std::string path, SpawnOptions options = {});
    ~ChildProcess();  // kills the child by its pid if it still runs, then reaps it

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Writes all bytes while draining the child's output, so a child that
    // answers as it reads cannot deadlock against us. False when the child
    // stopped reading (closed pipe) or the timeout passed first.
    bool writeStdin(std::string_view bytes, std::chrono::milliseconds timeout = 10s);
    void closeStdin();

    // Closes our end of the child's standard output, as a host that stops
    // listening would; the child's next write fails with EPIPE.
    void closeStdout();

    // The next line of standard output without its line feed; nothing when the
    // output ended or the timeout passed before a whole line arrived.
    std::optional<std::string> readStdoutLine(std::chrono::milliseconds timeout = 5s);

    // Reads output until the child closes its standard output (or the timeout);
    // returns everything not yet taken by readStdoutLine and clears it.
    std::string readStdoutToEnd(std::chrono::milliseconds timeout = 10s);

    // A slow host: writes all bytes without reading any output meanwhile.
    // False when the child stopped reading or the timeout passed.
    bool writeStdinWithoutReading(std::string_view bytes, std::chrono::milliseconds timeout = 10s);

    // A slow host: one read of at most `max` bytes of output, waiting up to
    // `timeout` for some; returns what readStdoutLine had not yet taken plus
    // what this read got. Empty at the end of output or the timeout.
    std::string readStdoutSome(std::size_t max, std::chrono::milliseconds timeout = 5s);
    bool stdoutOpen() const { return stdout_fd_ >= 0; }

    // A host that has stopped reading: waits for the child to end without
    // taking any of its output meanwhile.
    std::optional<ProcessExit> waitForExitWithoutReading(std::chrono::milliseconds timeout = 10s);

    // Standard error gathered so far (it is drained during every wait).
    const std::string& stderrText() const { return stderr_; }

    // Waits for the child to end, gathering the rest of its output; nothing
    // when it still runs at the timeout.
    std::optional<ProcessExit> waitForExit(std::chrono::milliseconds timeout = 10s);

    // Sends a signal to this child only (by pid), if it still runs.
    void kill(int signal);

private:
    using Clock = std::chrono::steady_clock;

    // Waits until some output arrives, or `want_stdin_writable` and stdin can
    // take bytes, or the deadline. False at the deadline.
    bool pump(Clock::time_point deadline, bool want_stdin_writable);
    bool readInto(int& fd, std::string& into);
    bool outputOpen() const { return stdout_fd_ >= 0 || stderr_fd_ >= 0; }
    bool reap(bool block);

    std::string path_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::string stdout_;
    std::string stderr_;
    std::optional<ProcessExit> exit_;
};

struct RunResult {
    std::string out;
    std::string err;
    std::optional<ProcessExit> exit;  // nothing when the child had to be killed
};

// Starts the binary, writes `input`, closes its standard input and waits for it
// to end, collecting both outputs.
RunResult runProcess(const std::string& path, std::string_view input, SpawnOptions options = {},
                     std::chrono::milliseconds timeout = 10s);

// The threads of this process now.
int threadCount();

}  // namespace corvane::testing
