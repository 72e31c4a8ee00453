#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "gate/core/gate.hpp"

namespace corvane {

// Fills up to `capacity` bytes: returns how many were read, 0 at end of input,
// or a negative value on a read error.
using byte_source = std::function<std::ptrdiff_t(char* buffer, std::size_t capacity)>;

// Delivers one whole answer line; false when it could not be written.
using answer_sink = std::function<bool(std::string_view answer)>;

enum class loop_end {
    end_of_input,
    read_error,
    invalid_utf8,
    line_too_long,
    write_failed,
};

// Reads request lines from `source`, applies each to `gate` and hands each
// answer to `sink` as soon as its line is complete, before reading further, so
// a host that waits for every answer is never left waiting. Lines that are too
// long are refused before they are split and never buffered past the limit.
loop_end run_policy_loop(Gate& gate, const byte_source& source, const answer_sink& sink);

// The gate program on file descriptors: one answer per write(2), SIGPIPE
// ignored so a closed output pipe shows up as a failed write. Returns the exit
// status: 1 with a one-line diagnostic on `err_fd` when an answer could not be
// written, 0 for every other end.
int run_policy_program(int in_fd, int out_fd, int err_fd);

}  // namespace corvane
