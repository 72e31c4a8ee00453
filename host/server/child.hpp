#pragma once
// A child program with pipes to its standard input and output (its standard
// error stays ours, so its complaints reach the person running the host).

#include <asio.hpp>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::host {

class Child {
 public:
  // Starts `argv`; running() is false when it could not be started.
  Child(asio::io_context& io, const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Queues bytes for its input. Writes go out in order, one at a time; false
  // once the input is closed or broken.
  bool write(std::string bytes);
  // Bytes queued and not yet written (the agent reads its input promptly;
  // a growing figure means it is stuck).
  std::size_t unwritten() const { return unwrittenBytes_; }
  // Ends its input: for the agent and the gate that means "finish now".
  void closeInput();

  // Reads its output in large pieces and calls `line` for each line (without
  // the line feed), then `done` once when the output ends, fails, or a line
  // grows past `maxLine` (the child is then misbehaving and is ended).
  void readLines(std::size_t maxLine, std::function<void(std::string_view)> line, std::function<void()> done);

  // Ends the child: its input is closed; a child still there after `grace`
  // is killed. `exited` gets the exit status (or 128 + signal).
  void stop(std::chrono::milliseconds grace, std::function<void(int status)> exited = {});

 private:
  void writeNext();
  void readMore();
  void finishReading();
  void reap(std::chrono::milliseconds left);

  asio::io_context& io_;
  pid_t pid_ = -1;
  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor out_;
  std::vector<std::string> queue_;
  std::size_t unwrittenBytes_ = 0;
  bool writing_ = false;
  bool inputOpen_ = false;
  std::string partial_;
  std::size_t maxLine_ = 0;
  std::function<void(std::string_view)> lineCb_;
  std::function<void()> doneCb_;
  std::vector<char> buffer_;
  asio::steady_timer reapTimer_;
  std::function<void(int)> exited_;
  bool reaped_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace corvane::host
