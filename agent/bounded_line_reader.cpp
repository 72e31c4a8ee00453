#include "agent/bounded_line_reader.hpp"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace corvane {
namespace {
constexpr std::size_t kReadSize = 64 * 1024;
}

bool waitForInput(int fd, int stopFd) {
  pollfd watched[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(watched, stopFd >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return true;  // let the read tell what is wrong
    if (stopFd >= 0 && (watched[1].revents & POLLIN) != 0) return false;
    if (watched[0].revents != 0) return true;  // bytes, the end, or an error: the read tells
  }
}

BoundedLineReader::BoundedLineReader(int fd, std::size_t maxLineBytes, int stopFd)
    : fd_(fd), limit_(maxLineBytes), stopFd_(stopFd) {}

bool BoundedLineReader::fill() {
  if (eof_) return false;
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t old = buffer_.size();
  buffer_.resize(old + kReadSize);
  ssize_t n;
  for (;;) {
    if (stopFd_ >= 0 && !waitForInput(fd_, stopFd_)) {
      n = 0;  // asked to end: as at the end of input
      break;
    }
    n = ::read(fd_, buffer_.data() + old, kReadSize);
    if (n < 0 && errno == EINTR) continue;
    // A non-blocking input with nothing in it yet has not ended: wait.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitForInput(fd_, stopFd_)) n = 0;
      else continue;
    }
    break;
  }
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
