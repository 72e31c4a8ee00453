#include "tests/wayland/headless_mutter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvane::testing {

namespace {

using namespace std::chrono_literals;

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool nameOwned(const std::string& address, const char* name) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return false;
  bool owned = false;
  if (sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0) {
    sd_bus_set_method_call_timeout(bus, 1'000'000);
    sd_bus_message* reply = nullptr;
    int has = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", nullptr, &reply, "s", name) >= 0 &&
        sd_bus_message_read(reply, "b", &has) >= 0) {
      owned = has != 0;
    }
    sd_bus_message_unref(reply);
  }
  sd_bus_close_unref(bus);
  return owned;
}

}  // namespace

std::string HeadlessMutter::missingPrograms() {
  std::string missing;
  for (const char* program : {"dbus-daemon", "pipewire", "wireplumber", "mutter"}) {
    if (!onPath(program)) missing += std::string(missing.empty() ? "" : ", ") + program;
  }
  return missing.empty() ? std::string() : "not installed: " + missing;
}

HeadlessMutter::HeadlessMutter(int width, int height, int monitors) {
  problem_ = missingPrograms();
  if (!problem_.empty()) return;

  char dir[] = "/tmp/corvane-wayland-XXXXXX";
  if (!mkdtemp(dir)) {
    problem_ = "no runtime directory";
    return;
  }
  chmod(dir, 0700);
  runtimeDir_ = dir;
  setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
  // Our programs must not find an X server the test did not start, and GTK
  // clients need neither the accessibility bus nor stored settings.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);

  int fds[2];
  if (pipe(fds) != 0) {
    problem_ = "no pipe";
    return;
  }
  // A session bus that starts no service on demand: every daemon on it is
  // one the test started (a service the bus started would outlive it).
  const std::string config = runtimeDir_ + "/session-bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                           "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  spawn("dbus-daemon",
        {"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--nosyslog",
         "--print-address=" + std::to_string(fds[1])},
        fds[1]);
  close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  const auto giveUp = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < giveUp && poll(&p, 1, 5000) > 0) {
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    busAddress_ += c;
  }
  close(fds[0]);
  if (busAddress_.empty()) {
    problem_ = "dbus-daemon gave no address";
    return;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);

  spawn("pipewire", {"pipewire"});
  if (!waitFor("pipewire", 5s, &HeadlessMutter::pipewireReady)) return;
  spawn("wireplumber", {"wireplumber"});

  std::vector<std::string> command{"mutter", "--headless"};
  for (int i = 0; i < std::max(monitors, 1); ++i) {
    command.insert(command.end(), {"--virtual-monitor", std::to_string(width) + "x" + std::to_string(height)});
  }
  command.insert(command.end(), {"--wayland", "--no-x11", "--wayland-display", "wayland-corvane"});
  spawn("mutter", command);
  waylandDisplay_ = "wayland-corvane";
  if (!waitFor("mutter", 15s, &HeadlessMutter::compositorReady)) return;
  setenv("WAYLAND_DISPLAY", waylandDisplay_.c_str(), 1);
}

HeadlessMutter::~HeadlessMutter() {
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) stop(*it);
  unsetenv("WAYLAND_DISPLAY");
  if (!busAddress_.empty()) unsetenv("DBUS_SESSION_BUS_ADDRESS");
  if (!runtimeDir_.empty()) {
    unsetenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(runtimeDir_, ignored);
  }
}

// Everything the child needs is prepared before fork: a test process has
// threads, and the child may only make async-signal-safe calls.
pid_t HeadlessMutter::spawn(const std::string& name, const std::vector<std::string>& argv, int keepFd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Output goes to a file: a pipe nobody drains would stall a chatty daemon.
  const std::string log = runtimeDir_ + "/" + name + ".log";
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = fork();
  if (pid == 0) {
    // A test that crashes takes its daemons along instead of leaving them.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != keepFd) close(fd);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  if (out >= 0) close(out);
  if (pid > 0) children_.push_back({name, pid});
  return pid;
}

bool HeadlessMutter::waitFor(const std::string& what, std::chrono::milliseconds timeout,
                             bool (HeadlessMutter::*ready)() const) {
  const auto giveUp = std::chrono::steady_clock::now() + timeout;
  while (!(this->*ready)()) {
    if (std::chrono::steady_clock::now() >= giveUp) {
      problem_ = what + " did not come up in time";
      return false;
    }
    for (Child& child : children_) {
      int status = 0;
      if (child.pid > 0 && waitpid(child.pid, &status, WNOHANG) == child.pid) {
        child.pid = -1;
        problem_ = child.name + " ended while starting";
        return false;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool HeadlessMutter::pipewireReady() const { return access((runtimeDir_ + "/pipewire-0").c_str(), F_OK) == 0; }

bool HeadlessMutter::compositorReady() const {
  return access((runtimeDir_ + "/" + waylandDisplay_).c_str(), F_OK) == 0 &&
         nameOwned(busAddress_, "org.gnome.Mutter.ScreenCast") &&
         nameOwned(busAddress_, "org.gnome.Mutter.RemoteDesktop");
}

bool HeadlessMutter::soundServerReady() const {
  return access((runtimeDir_ + "/pulse/native").c_str(), F_OK) == 0;
}

std::string HeadlessMutter::startSoundServer() {
  if (!running()) return problem_;
  if (!onPath("pipewire-pulse") || !onPath("pactl") || !onPath("pacat")) {
    return "not installed: pipewire-pulse, pactl or pacat (pulseaudio-utils)";
  }
  spawn("pipewire-pulse", {"pipewire-pulse"});
  const std::string before = problem_;
  if (!waitFor("pipewire-pulse", 5s, &HeadlessMutter::soundServerReady)) {
    std::string why = problem_;
    problem_ = before;  // the compositor itself still runs
    return why;
  }
  auto pactl = [](std::vector<std::string> args) {
    ChildProcess p("/usr/bin/pactl", SpawnOptions{std::move(args), {}});
    p.closeStdin();
    p.readStdoutToEnd(5s);
    auto exit = p.waitForExit(5s);
    return exit && exit->exitedWith(0);
  };
  if (!pactl({"load-module", "module-null-sink", "sink_name=corvane_test"})) return "no null sink";
  if (!pactl({"set-default-sink", "corvane_test"})) return "the null sink could not be made the default";
  return "";
}

std::unique_ptr<ChildProcess> HeadlessMutter::playTone(double hertz, double seconds) {
  constexpr int kRate = 48000, kChannels = 2;
  const std::string file = runtimeDir_ + "/tone.raw";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const auto frames = static_cast<std::size_t>(seconds * kRate);
    std::vector<float> samples(frames * kChannels);
    for (std::size_t i = 0; i < frames; ++i) {
      const auto value = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hertz * static_cast<double>(i) / kRate));
      for (std::size_t c = 0; c < kChannels; ++c) samples[i * kChannels + c] = value;
    }
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
  }
  return std::make_unique<ChildProcess>(
      "/usr/bin/pacat", SpawnOptions{{"--playback", "--raw", "--format=float32le", "--rate=" + std::to_string(kRate),
                                      "--channels=" + std::to_string(kChannels), file},
                                     {}});
}

void HeadlessMutter::stop(Child& child, int signal) {
  if (child.pid <= 0) return;
  ::kill(child.pid, signal);
  // A child a test stopped would keep the signal pending for the whole wait.
  ::kill(child.pid, SIGCONT);
  const auto giveUp = std::chrono::steady_clock::now() + 3s;
  int status = 0;
  while (waitpid(child.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= giveUp) {
      ::kill(child.pid, SIGKILL);
      waitpid(child.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  child.pid = -1;
}

void HeadlessMutter::killCompositor() {
  for (Child& child : children_) {
    if (child.name == "mutter") stop(child, SIGKILL);
  }
}

std::string HeadlessMutter::compositorLog() const { return childLog("mutter"); }

bool HeadlessMutter::startChild(const std::string& name, const std::vector<std::string>& argv) {
  return running() && spawn(name, argv) > 0;
}

void HeadlessMutter::stopChild(const std::string& name) {
  for (Child& child : children_) {
    if (child.name == name) stop(child);
  }
}

pid_t HeadlessMutter::pidOf(const std::string& name) const {
  for (const Child& child : children_) {
    if (child.name == name && child.pid > 0) return child.pid;
  }
  return -1;
}

std::string HeadlessMutter::childLog(const std::string& name) const {
  std::ifstream in(runtimeDir_ + "/" + name + ".log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool HeadlessMutter::waitForBusName(const std::string& busName, std::chrono::milliseconds timeout) const {
  const auto giveUp = std::chrono::steady_clock::now() + timeout;
  while (!nameOwned(busAddress_, busName.c_str())) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace corvane::testing
