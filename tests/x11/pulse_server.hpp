#pragma once
// A private PulseAudio server for one test, with one null sink (so the
// default monitor carries exactly what is played into it) and a socket in a
// directory of its own; it becomes this process's PULSE_SERVER, so children
// started afterwards use it. Only the server this object started is stopped.

#include "tests/support/process.hpp"

#include <memory>
#include <string>

namespace corvane::testing {

class PulseServer {
 public:
  // `sinkArguments` go to the null sink's module, e.g. the properties by
  // which a sink says which sound card it plays on.
  explicit PulseServer(const std::string& sinkArguments = "");
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool running() const { return ready_; }
  // Why the server did not come up, when it did not.
  const std::string& problem() const { return problem_; }
  const std::string& address() const { return address_; }

  // Plays `seconds` of a sine tone of `hertz` into the null sink, in the
  // background; the player ends with the returned process.
  std::unique_ptr<ChildProcess> playTone(double hertz, double seconds, int rate = 48000, int channels = 2);

 private:
  std::string dir_;
  std::string address_;
  std::string problem_;
  bool ready_ = false;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace corvane::testing
