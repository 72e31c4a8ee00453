#pragma once
// The command reader: splits standard input into lines, parses each as a JSON
// object and hands it on. It runs on its own thread, blocks only in reads, and
// never waits for whoever receives the commands.

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include <sys/types.h>

#include "agent/protocol.hpp"

namespace corvane {

// A line of a command, without its line end, holds at most this many bytes.
inline constexpr std::size_t kMaxCommandBytes = 23'999;

// Objects and arrays nest at most this deep in a command, the outer object
// counted as the first level.
inline constexpr int kMaxCommandDepth = 512;

// Fills `buffer` with up to `size` bytes of input and returns how many it
// gave; 0 at the end of input; a negative value for a read error, which ends
// reading like the end of input.
using ByteSource = std::function<ssize_t(char* buffer, std::size_t size)>;

// Reads from a file descriptor, retrying reads that a signal interrupted and
// waiting (poll) whenever a non-blocking descriptor has nothing yet.
ByteSource fileDescriptorSource(int fd);

struct CommandSink {
  // One parsed command, in input order.
  std::function<void(Packet command)> command;
  // Called exactly once, after the last command: the input ended, failed, or
  // held a line that is too long or not a JSON object.
  std::function<void()> end;
};

// Parses one line (line end already removed). Nothing when it is not a JSON
// object: empty, malformed JSON, invalid UTF-8, nested too deep, or another
// top-level value.
std::optional<Packet> parseCommandLine(std::string_view line);

// Reads lines from `source` until it ends or a line is bad, then calls
// sink.end and returns; nothing more is read after that. Holds no more of a
// line than the limit (plus one read buffer), however long the line is.
void readCommands(const ByteSource& source, const CommandSink& sink);

}  // namespace corvane
