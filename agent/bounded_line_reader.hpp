#pragma once
// Reads lines of bounded length from a file descriptor, for the one-shot modes
// that take their input from the host line by line. A line longer than its
// limit is recognised as soon as the limit is passed; the rest of it is never
// read or held.

#include <cstddef>
#include <string>

namespace corvane {

// Waits until `fd` has something for read() (bytes, its end or an error) and
// answers true; false as soon as `stopFd` (when not -1) is readable instead.
// Retries waits that a signal interrupted.
bool waitForInput(int fd, int stopFd = -1);

class BoundedLineReader {
 public:
  enum class Status {
    line,     // `line` holds the next line without its line end
    tooLong,  // the next line holds more than the limit (its line end not counted)
    end,      // no more lines: the input ended or cannot be read
  };

  // Does not own `fd`. `maxLineBytes` is the longest line that is accepted.
  // `stopFd`, when given, is waited on together with `fd`: once it is
  // readable the input counts as ended (a termination signal). A
  // non-blocking `fd` is waited for, never taken as ended.
  BoundedLineReader(int fd, std::size_t maxLineBytes, int stopFd = -1);

  // A line ends at a line feed; that line feed, and a carriage return directly
  // before it, are not part of the line. The last line may end without one.
  // After tooLong or end, every further call answers end.
  Status next(std::string& line);

 private:
  bool fill();

  int fd_;
  std::size_t limit_;
  int stopFd_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte of the line being read
  std::size_t scanned_ = 0;  // bytes of it already searched for a line feed
  bool eof_ = false;
  bool finished_ = false;
};

}  // namespace corvane
