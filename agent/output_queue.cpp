#include "agent/output_queue.hpp"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace corvane {
namespace {

// How long one wait for a full descriptor lasts before the writer looks at
// whether it is being asked to quit.
constexpr int kPollSliceMilliseconds = 100;

}  // namespace

OutputQueue::OutputQueue(int fd) : fd_(fd) {}

OutputQueue::~OutputQueue() {
  flush(std::chrono::milliseconds(0), std::chrono::milliseconds(1000), /*exiting=*/true);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void OutputQueue::startWriter() {
  if (!writer_.joinable()) writer_ = std::thread([this] { serve(); });
}

void OutputQueue::pushControl(std::string_view lines) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (broken_ || lines.empty()) return;
    entries_.push_back(Entry{Kind::control, 0, std::string(lines)});
    startWriter();
  }
  changed_.notify_all();
}

void OutputQueue::pushFrame(std::uint64_t key, std::string_view lines) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (broken_ || lines.empty()) return;
    if (auto waiting = waitingFrame_.find(key); waiting != waitingFrame_.end()) {
      // The reader has not caught up with the last picture yet: it gets this
      // newer one in that one's place, never both.
      waiting->second->bytes.assign(lines);
      ++framesReplaced_;
      return;
    }
    entries_.push_back(Entry{Kind::frame, key, std::string(lines)});
    waitingFrame_[key] = std::prev(entries_.end());
    startWriter();
  }
  changed_.notify_all();
}

void OutputQueue::pushAudio(std::uint64_t key, std::string_view line) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (broken_ || line.empty()) return;
    auto& waiting = waitingAudio_[key];
    if (waiting.size() >= kMaxAudioBacklog) {
      entries_.erase(waiting.front());
      waiting.pop_front();
      ++audioDropped_;
    }
    entries_.push_back(Entry{Kind::audio, key, std::string(line)});
    waiting.push_back(std::prev(entries_.end()));
    startWriter();
  }
  changed_.notify_all();
}

bool OutputQueue::flush(std::chrono::milliseconds queued, std::chrono::milliseconds line, bool exiting) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto done = [this] { return broken_ || (entries_.empty() && !writing_); };
  const auto softDeadline = std::chrono::steady_clock::now() + queued;
  changed_.wait_until(lock, softDeadline, done);
  // Past the budget for queued lines: begin no more, finish the one begun.
  holdNewLines_ = true;
  changed_.wait_until(lock, softDeadline + line, [this] { return broken_ || !writing_; });
  const bool clean = !broken_ && entries_.empty() && !writing_;
  if (!exiting) {
    holdNewLines_ = false;
    lock.unlock();
    changed_.notify_all();
  }
  return clean;
}

OutputQueue::Counts OutputQueue::counts() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return Counts{framesReplaced_, audioDropped_, broken_};
}

void OutputQueue::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return quit_ || (!entries_.empty() && !holdNewLines_); });
    if (quit_) return;
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    if (entry.kind == Kind::frame) {
      waitingFrame_.erase(entry.key);
    } else if (entry.kind == Kind::audio) {
      auto waiting = waitingAudio_.find(entry.key);
      if (waiting != waitingAudio_.end()) {
        waiting->second.pop_front();
        if (waiting->second.empty()) waitingAudio_.erase(waiting);
      }
    }
    writing_ = true;
    lock.unlock();
    const bool written = writeWhole(entry.bytes);
    lock.lock();
    writing_ = false;
    if (!written && !quit_) {
      // The reader has gone (or the descriptor failed): nobody will read
      // what is queued, so nothing more is kept.
      broken_ = true;
      entries_.clear();
      waitingFrame_.clear();
      waitingAudio_.clear();
    }
    changed_.notify_all();
  }
}

bool OutputQueue::writeWhole(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The reader is behind. Wait for room and go on with the same line:
      // a line is never left half written.
      pollfd ready{fd_, POLLOUT, 0};
      const int polled = ::poll(&ready, 1, kPollSliceMilliseconds);
      if (polled < 0 && errno != EINTR) return false;
      if (polled > 0 && (ready.revents & (POLLERR | POLLNVAL)) != 0) return false;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        if (quit_) return false;
      }
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace corvane
