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
  Xvfb(int width, int height, const std::vector<MonitorLayout>& monitors = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool running() const { return pid_ > 0 && !display_.empty(); }
  const std::string& display() const { return display_; }
  // Ends the server now (for tests of a server that goes away).
  void kill();
  // Stops the server's process, so its clients stay connected and get no
  // answer, and lets it go on again (for tests of a server that stops
  // answering). kill() ends a stopped server too.
  void pause();
  void resume();

  // Runs a program with this display; its exit status.
  int run(const std::vector<std::string>& argv);

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The standard pair of the X tests: a 1920x1080 monitor and a 1280x1024 one
// to its right, on a 3200x1200 screen.
std::vector<MonitorLayout> twoMonitors();

}  // namespace corvane::testing
