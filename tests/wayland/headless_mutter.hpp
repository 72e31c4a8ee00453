#pragma once
// A private GNOME compositor for one test: its own session bus, runtime
// directory, PipeWire and WirePlumber, then mutter headless with one virtual
// monitor and no X server. Every daemon is a child of the test, started with a
// bounded wait and ended by its pid (never by name), so nothing is left behind
// and tests running in parallel never meet each other's compositor.
//
// While it runs, this process's environment points at it (XDG_RUNTIME_DIR,
// DBUS_SESSION_BUS_ADDRESS, WAYLAND_DISPLAY; DISPLAY unset), so the code under
// test and the children started afterwards find it.

#include "tests/support/process.hpp"

#include <csignal>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace corvane::testing {

class HeadlessMutter {
 public:
  // Starts everything, with `monitors` virtual monitors of that size side by
  // side; `problem()` says what did not come up.
  explicit HeadlessMutter(int width = 1280, int height = 720, int monitors = 1);
  ~HeadlessMutter();
  HeadlessMutter(const HeadlessMutter&) = delete;
  HeadlessMutter& operator=(const HeadlessMutter&) = delete;

  // Empty when the programs are all installed; otherwise the reason to skip.
  static std::string missingPrograms();

  bool running() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }
  const std::string& runtimeDir() const { return runtimeDir_; }
  const std::string& busAddress() const { return busAddress_; }
  const std::string& waylandDisplay() const { return waylandDisplay_; }

  // Starts PipeWire's PulseAudio service with a null sink as the default
  // output, so the default monitor carries exactly what is played into it.
  // Empty when it came up; otherwise what did not.
  std::string startSoundServer();
  // Plays `seconds` of a sine tone into the default output through the
  // PulseAudio service (pacat), in the background; the player ends with the
  // returned process.
  std::unique_ptr<ChildProcess> playTone(double hertz, double seconds);

  // Kills the compositor at once, as a crash would (for tests of a
  // compositor that goes away), stopped or not; the bus and PipeWire stay.
  // At once also because the test sends the agent no heartbeat meanwhile.
  void killCompositor();
  // The pid of the daemon started as `name` ("mutter", "pipewire"...); -1
  // when there is none running.
  pid_t pidOf(const std::string& name) const;
  // What the compositor wrote to its standard error so far.
  std::string compositorLog() const;

  // Another daemon of the test on this session (a desktop portal, say),
  // started with this process's environment and ended with the others, or
  // earlier by `stopChild`. Its output goes to `childLog(name)`.
  bool startChild(const std::string& name, const std::vector<std::string>& argv);
  void stopChild(const std::string& name);
  std::string childLog(const std::string& name) const;
  // Whether `busName` gets an owner within `timeout`.
  bool waitForBusName(const std::string& busName, std::chrono::milliseconds timeout) const;

 private:
  struct Child {
    std::string name;
    pid_t pid = -1;
  };
  pid_t spawn(const std::string& name, const std::vector<std::string>& argv, int keepFd = -1);
  bool waitFor(const std::string& what, std::chrono::milliseconds timeout, bool (HeadlessMutter::*ready)() const);
  bool pipewireReady() const;
  bool compositorReady() const;
  bool soundServerReady() const;
  // Sends `signal` and waits for the child, at most 3 s before a SIGKILL.
  void stop(Child& child, int signal = SIGTERM);

  std::vector<Child> children_;  // in start order
  std::string runtimeDir_;
  std::string busAddress_;
  std::string waylandDisplay_;
  std::string problem_;
};

}  // namespace corvane::testing
