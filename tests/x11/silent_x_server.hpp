#pragma once
// An X server that lets clients in and then never answers: it completes the
// connection set-up (one 640x480 screen) and reads every request after it in
// silence. For tests of what a job does when the server stops talking.
// It listens on an abstract socket of a display number no one holds (and
// takes that number's lock file, so no real server picks it meanwhile).

#include <atomic>
#include <string>
#include <thread>

namespace corvane::testing {

class SilentXServer {
 public:
  SilentXServer();
  ~SilentXServer();
  SilentXServer(const SilentXServer&) = delete;
  SilentXServer& operator=(const SilentXServer&) = delete;

  bool running() const { return listener_ >= 0; }
  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }
  // Clients that completed the set-up so far.
  int clients() const { return clients_.load(); }

 private:
  void serve();

  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::string display_;
  std::string lockFile_;
  std::atomic<int> clients_{0};
  std::thread thread_;
};

}  // namespace corvane::testing
