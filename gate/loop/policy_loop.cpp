#include "gate/loop/policy_loop.hpp"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include "gate/loop/line_protocol.hpp"

namespace corvane {

namespace {

// Bytes without a line feed that can still become a legal line: the limit,
// plus a carriage return that a following line feed would take with it. One
// byte more and the line is refused without waiting for the rest of it.
constexpr std::size_t max_pending_bytes = max_request_bytes + 1;

constexpr std::size_t read_buffer_bytes = 64 * 1024;

enum class line_result { answered, invalid_utf8, too_long, write_failed };

line_result handle_line(Gate& gate, std::string_view line, bool had_line_feed,
                        const answer_sink& sink) {
    if (!valid_utf8(line)) return line_result::invalid_utf8;
    // A carriage return goes only together with the line feed after it; at the
    // end of input it stays part of the request.
    if (had_line_feed && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > max_request_bytes) return line_result::too_long;
    const bool allowed = apply_request(gate, line);
    return sink(allowed ? allow_answer : deny_answer) ? line_result::answered
                                                      : line_result::write_failed;
}

loop_end to_end(line_result r) {
    switch (r) {
        case line_result::invalid_utf8: return loop_end::invalid_utf8;
        case line_result::too_long: return loop_end::line_too_long;
        case line_result::write_failed: return loop_end::write_failed;
        case line_result::answered: break;
    }
    return loop_end::end_of_input;
}

void wait_for(int fd, short events) {
    pollfd p{fd, events, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

}  // namespace

loop_end run_policy_loop(Gate& gate, const byte_source& source, const answer_sink& sink) {
    std::array<char, read_buffer_bytes> buffer;
    std::size_t begin = 0;
    std::size_t end = 0;

    while (true) {
        while (const void* found = std::memchr(buffer.data() + begin, '\n', end - begin)) {
            const auto lf = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.data());
            const std::string_view line(buffer.data() + begin, lf - begin);
            begin = lf + 1;
            const line_result r = handle_line(gate, line, true, sink);
            if (r != line_result::answered) return to_end(r);
        }

        const std::size_t pending = end - begin;
        if (pending > max_pending_bytes) return loop_end::line_too_long;
        if (begin > 0) {
            std::memmove(buffer.data(), buffer.data() + begin, pending);
            begin = 0;
            end = pending;
        }

        const std::ptrdiff_t got = source(buffer.data() + end, buffer.size() - end);
        if (got < 0) return loop_end::read_error;
        if (got == 0) {
            if (end == 0) return loop_end::end_of_input;
            const line_result r =
                handle_line(gate, std::string_view(buffer.data(), end), false, sink);
            return r == line_result::answered ? loop_end::end_of_input : to_end(r);
        }
        end += static_cast<std::size_t>(got);
    }
}

int run_policy_program(int in_fd, int out_fd, int err_fd) {
    signal(SIGPIPE, SIG_IGN);

    const byte_source source = [in_fd](char* buffer, std::size_t capacity) -> std::ptrdiff_t {
        while (true) {
            const ssize_t n = read(in_fd, buffer, capacity);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            // The host may hand us a non-blocking descriptor; wait instead of
            // mistaking "nothing yet" for a failure.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_for(in_fd, POLLIN);
                continue;
            }
            return -1;
        }
    };

    int write_errno = 0;
    const answer_sink sink = [out_fd, &write_errno](std::string_view answer) {
        while (!answer.empty()) {
            const ssize_t n = write(out_fd, answer.data(), answer.size());
            if (n > 0) {
                answer.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                wait_for(out_fd, POLLOUT);
                continue;
            }
            write_errno = n < 0 ? errno : EIO;
            return false;
        }
        return true;
    };

    Gate gate;
    if (run_policy_loop(gate, source, sink) != loop_end::write_failed) return 0;

    const std::string diagnostic =
        std::string("corvane_policy: cannot write answer: ") + std::strerror(write_errno) + "\n";
    // Best effort: if standard error is gone too there is no one left to tell.
    [[maybe_unused]] const ssize_t ignored = write(err_fd, diagnostic.data(), diagnostic.size());
    return 1;
}

}  // namespace corvane
