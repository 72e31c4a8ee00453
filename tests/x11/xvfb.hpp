#pragma once
// A private X server for one test: Xvfb on a display number it picks itself
// (-displayfd), so tests running in parallel never share or fight over one.
// Only the server this object started is ever stopped.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::testing {

struct MonitorLayout {
  std::string name;
  int x, y, width, height;
};

class Xvfb {
 public:
  // Starts the server with a screen of `width` x `height` and makes it this
  // process's display. Monitors, when given, replace the screen's own.
  // The display number is one of a block of this test process's own, far
  // above the numbers servers pick for themselves: a server that a test
  // ends or restarts must not see its number taken meanwhile by a test
  // running in parallel, whose server the agent would then find instead.
  Xvfb(int width, int height, const std::vector<MonitorLayout>& monitors = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool running() const { return pid_ > 0 && !display_.empty(); }
  const std::string& display() const { return display_; }
  // Ends the server now (for tests of a server that goes away).
  void kill();
  // Stops the server (SIGSTOP) and lets it go on (SIGCONT), for tests of a
  // server that does not answer. A stopped server is resumed before it is
  // ended, also by the destructor.
  void stop();
  void resume();
  // Ends the server and starts a new one on the same display, with the same
  // screen (monitors as given here); false when it did not come up.
  bool restart(const std::vector<MonitorLayout>& monitors = {});

  // Runs a program with this display; its exit status.
  int run(const std::vector<std::string>& argv);

 private:
  // Starts the server on `display` (empty: one it picks).
  void launch(const std::string& display, const std::vector<MonitorLayout>& monitors);

  pid_t pid_ = -1;
  bool stopped_ = false;
  std::string display_;
  std::string screen_;
};

// The standard pair of the X tests: a 1920x1080 monitor and a 1280x1024 one
// to its right, on a 3200x1200 screen.
std::vector<MonitorLayout> twoMonitors();

}  // namespace corvane::testing
