#include "agent/runloop/command_reader.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <unistd.h>

#include "agent/bounded_line_reader.hpp"

namespace corvane {
namespace {

// Large enough that a burst of small commands costs one read per many lines.
constexpr std::size_t kReadChunk = 64 * 1024;

// A carriage return may still follow the last allowed byte (it belongs to the
// line end), so one byte more than the limit can be pending before the line
// is known to be too long.
constexpr std::size_t kMaxPending = kMaxCommandBytes + 1;

// Assembles lines across reads and hands each complete one on.
class LineSplitter {
 public:
  explicit LineSplitter(const CommandSink& sink) : sink_(sink) { line_.reserve(kMaxPending); }

  // Feeds one read's bytes. False once a line was bad: reading must end.
  bool feed(const char* at, const char* end) {
    while (at < end) {
      const auto* lineFeed = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
      const char* const stop = lineFeed ? lineFeed : end;
      const auto length = static_cast<std::size_t>(stop - at);
      if (line_.size() + length > kMaxPending) return false;  // the rest of it is never read
      line_.append(at, length);
      if (!lineFeed) return true;  // the line goes on in the next read

      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      if (!complete()) return false;
      at = lineFeed + 1;
    }
    return true;
  }

  // The input ended; its last line may lack a line feed.
  void finish() {
    if (!line_.empty()) complete();
  }

 private:
  bool complete() {
    if (line_.size() > kMaxCommandBytes) return false;
    auto command = parseCommandLine(line_);
    line_.clear();
    if (!command) return false;
    sink_.command(std::move(*command));
    return true;
  }

  const CommandSink& sink_;
  std::string line_;
};

}  // namespace

ByteSource fileDescriptorSource(int fd) {
  return [fd](char* buffer, std::size_t size) -> ssize_t {
    for (;;) {
      ssize_t n = ::read(fd, buffer, size);
      if (n < 0 && errno == EINTR) continue;
      // A host that made its pipe non-blocking has not ended its input when
      // nothing is in it yet: wait for it.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        waitForInput(fd);
        continue;
      }
      return n;
    }
  };
}

namespace {

// True when objects and arrays nest deeper than the limit anywhere in `line`,
// brackets inside strings not counted. A malformed line may be misjudged;
// the parser refuses it either way. One pass over the bytes is a fraction of
// the cost of the parser's per-value callback.
bool nestsTooDeep(std::string_view line) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : line) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxCommandDepth) return true;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::optional<Packet> parseCommandLine(std::string_view line) {
  // Copying, comparing and writing a JSON value recurse once per level, so a
  // command nested as deep as a full line allows (about 12,000 levels) would
  // overflow the stack of whoever copies it. Such a line is refused as
  // malformed, as the platform JSON parsers the host was built against do.
  if (nestsTooDeep(line)) return std::nullopt;
  // The parser rejects invalid UTF-8 inside strings and any byte above 0x7F
  // outside them, so such a line is simply "not a JSON object".
  Packet parsed = parseJsonText(line);
  if (!parsed.is_object()) return std::nullopt;  // also the "discarded" value of a parse error
  return parsed;
}

void readCommands(const ByteSource& source, const CommandSink& sink) {
  LineSplitter lines(sink);
  auto chunk = std::make_unique<char[]>(kReadChunk);
  for (;;) {
    const ssize_t got = source(chunk.get(), kReadChunk);
    if (got == 0) {
      lines.finish();
      break;
    }
    // A read error ends reading like the end of input; the partial line it
    // interrupted is not trusted.
    if (got < 0) break;
    if (!lines.feed(chunk.get(), chunk.get() + got)) break;
  }
  sink.end();
}

}  // namespace corvane
