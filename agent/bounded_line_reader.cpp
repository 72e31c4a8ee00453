#include "agent/bounded_line_reader.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace corvane {
namespace {
constexpr std::size_t kReadSize = 64 * 1024;
}

BoundedLineReader::BoundedLineReader(int fd, std::size_t maxLineBytes) : fd_(fd), limit_(maxLineBytes) {}

bool BoundedLineReader::fill() {
  if (eof_) return false;
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t old = buffer_.size();
  buffer_.resize(old + kReadSize);
  ssize_t n;
  do {
    n = ::read(fd_, buffer_.data() + old, kReadSize);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    buffer_.resize(old);
    eof_ = true;
    return false;
  }
  buffer_.resize(old + static_cast<std::size_t>(n));
  return true;
}

BoundedLineReader::Status BoundedLineReader::next(std::string& line) {
  line.clear();
  if (finished_) return Status::end;
  for (;;) {
    const char* begin = buffer_.data() + start_;
    const std::size_t available = buffer_.size() - start_;
    const void* feed = std::memchr(begin + scanned_, '\n', available - scanned_);
    if (feed != nullptr) {
      std::size_t length = static_cast<std::size_t>(static_cast<const char*>(feed) - begin);
      const std::size_t consumed = length + 1;
      if (length > 0 && begin[length - 1] == '\r') --length;
      if (length > limit_) break;
      line.assign(begin, length);
      start_ += consumed;
      scanned_ = 0;
      return Status::line;
    }
    scanned_ = available;
    // One byte more than the limit may still be the carriage return of a
    // line end; anything beyond that cannot.
    if (available > limit_ + 1 || (available == limit_ + 1 && begin[limit_] != '\r')) break;
    if (!fill()) {
      begin = buffer_.data() + start_;  // filling may have moved the line
      if (available == 0) {
        finished_ = true;
        return Status::end;
      }
      if (available > limit_) break;
      line.assign(begin, available);
      start_ += available;
      scanned_ = 0;
      finished_ = true;  // that was the last line
      return Status::line;
    }
  }
  finished_ = true;
  return Status::tooLong;
}

}  // namespace corvane
