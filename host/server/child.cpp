#include "host/server/child.hpp"

#include <cerrno>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane::host {
namespace {

constexpr int kPipeBytes = 1024 * 1024;

}  // namespace

Child::Child(asio::io_context& io, const std::vector<std::string>& argv)
    : io_(io), in_(io), out_(io), reapTimer_(io) {
  int toChild[2], fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) return;
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (pid < 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return;
  }
  pid_ = pid;
  // A busy frame is a line of megabytes: in the default 64 KiB pipe the
  // agent and the host would take turns dozens of times per frame. One
  // megabyte (the unprivileged maximum) takes most of a frame at once; a
  // system that refuses keeps the default.
  ::fcntl(fromChild[0], F_SETPIPE_SZ, kPipeBytes);
  in_.assign(toChild[1]);
  out_.assign(fromChild[0]);
  inputOpen_ = true;
}

Child::~Child() {
  *alive_ = false;
  asio::error_code ignored;
  in_.close(ignored);
  out_.close(ignored);
  if (pid_ > 0 && !reaped_) {
    // Last resort: the host is going away with the child still there.
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool Child::write(std::string bytes) {
  if (!inputOpen_) return false;
  unwrittenBytes_ += bytes.size();
  queue_.push_back(std::move(bytes));
  if (!writing_) writeNext();
  return true;
}

void Child::writeNext() {
  if (queue_.empty() || !inputOpen_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  // Everything queued goes in one write: a burst of pointer moves becomes
  // one system call instead of one each.
  auto batch = std::make_shared<std::string>();
  for (auto& s : queue_) *batch += s;
  queue_.clear();
  asio::async_write(in_, asio::buffer(*batch), [this, batch, alive = alive_](asio::error_code ec, std::size_t) {
    if (!*alive) return;
    unwrittenBytes_ -= batch->size();
    if (!inputOpen_) {
      writing_ = false;
      asio::error_code ignored;
      in_.close(ignored);
      return;
    }
    if (ec) {
      inputOpen_ = false;
      writing_ = false;
      queue_.clear();
      unwrittenBytes_ = 0;
      return;
    }
    writeNext();
  });
}

void Child::closeInput() {
  if (!inputOpen_) return;
  inputOpen_ = false;
  queue_.clear();
  // A write under way finishes first; its completion closes the input.
  if (!writing_) {
    asio::error_code ignored;
    in_.close(ignored);
  }
}

void Child::readLines(std::size_t maxLine, std::function<void(std::string_view)> line, std::function<void()> done) {
  buffer_.resize(kPipeBytes);
  maxLine_ = maxLine;
  lineCb_ = std::move(line);
  doneCb_ = std::move(done);
  readMore();
}

void Child::finishReading() {
  auto d = std::move(doneCb_);
  doneCb_ = nullptr;
  lineCb_ = nullptr;
  if (d) d();
}

void Child::readMore() {
  out_.async_read_some(asio::buffer(buffer_), [this, alive = alive_](asio::error_code ec, std::size_t n) {
    if (!*alive) return;
    if (ec) {
      finishReading();
      return;
    }
    std::string_view chunk(buffer_.data(), n);
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        partial_.append(chunk);
        break;
      }
      if (partial_.empty()) {
        lineCb_(chunk.substr(0, nl));
      } else {
        partial_.append(chunk.substr(0, nl));
        std::string whole = std::move(partial_);
        partial_.clear();
        lineCb_(whole);
      }
      if (!*alive || !lineCb_) return;
      chunk.remove_prefix(nl + 1);
    }
    if (partial_.size() > maxLine_) {
      if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
      finishReading();
      return;
    }
    readMore();
  });
}

void Child::stop(std::chrono::milliseconds grace, std::function<void(int)> exited) {
  exited_ = std::move(exited);
  closeInput();
  reap(grace);
}

void Child::reap(std::chrono::milliseconds left) {
  if (pid_ <= 0 || reaped_) return;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (exited_) exited_(code);
    return;
  }
  // No such child any more: it was reaped without us (SIGCHLD ignored).
  // Killing its pid again would hit whatever process has it now.
  if (r < 0 && errno == ECHILD) {
    reaped_ = true;
    if (exited_) exited_(-1);
    return;
  }
  if (left.count() <= 0) ::kill(pid_, SIGKILL);
  static constexpr std::chrono::milliseconds tick(20);
  reapTimer_.expires_after(tick);
  reapTimer_.async_wait([this, left, alive = alive_](asio::error_code ec) {
    if (!*alive || ec) return;
    reap(left.count() <= 0 ? left : left - tick);
  });
}

}  // namespace corvane::host
