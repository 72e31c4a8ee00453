// The headless GNOME session the Wayland figures are measured on, for
// scripts/bench-wayland: the tests' private compositor (its own bus, PipeWire,
// WirePlumber and mutter at the size asked for), kept up while the script
// measures. It prints what the script needs to reach it, one line each:
//
//   env NAME=value        (XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, WAYLAND_DISPLAY)
//   pid NAME PID          (mutter, pipewire)
//   ready
//
// then reads commands from its standard input:
//
//   cast [INDEX]          opens a screen cast of the first monitor (or the
//                         INDEX-th, from 0), cursor as metadata, through the
//                         backend's own session code, and answers "node N"
//                         (its PipeWire node) or "error ..."
//   uncast                ends it
//
// and ends everything at the end of its input.
//
//   bench_wayland_session [WIDTHxHEIGHT [MONITORS]]   (one monitor unless told)

#include "platform/wayland/bus_wayland.hpp"
#include "platform/wayland/displays_wayland.hpp"
#include "platform/wayland/session_wayland.hpp"
#include "tests/wayland/headless_mutter.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

int main(int argc, char** argv) {
  using namespace corvane;
  int width = 1280, height = 720;
  int count = 1;
  if ((argc > 1 && std::sscanf(argv[1], "%dx%d", &width, &height) != 2) ||
      (argc > 2 && (std::sscanf(argv[2], "%d", &count) != 1 || count < 1 || count > 4))) {
    std::cerr << "usage: bench_wayland_session [WIDTHxHEIGHT [MONITORS]]\n";
    return 2;
  }
  testing::HeadlessMutter mutter(width, height, count);
  if (!mutter.running()) {
    std::cout << "error " << mutter.problem() << std::endl;
    return 1;
  }
  for (const char* name : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    std::cout << "env " << name << "=" << (value ? value : "") << "\n";
  }
  for (const char* name : {"mutter", "pipewire"}) std::cout << "pid " << name << " " << mutter.pidOf(name) << "\n";
  std::cout << "ready" << std::endl;

  auto bus = platform::wayland::Bus::shared();
  std::optional<platform::wayland::OpenedSession> cast;
  std::string command;
  while (std::getline(std::cin, command)) {
    unsigned index = 0;
    if (std::sscanf(command.c_str(), "cast %u", &index) == 1) command = "cast";
    if (command == "cast" && !cast && bus) {
      auto displays = platform::wayland::Displays::create(bus);
      auto monitors = displays->current();
      std::string why = index < monitors.size() ? "" : "no such monitor";
      if (why.empty()) cast = platform::wayland::openSession(*bus, monitors[index].connector, [] {}, why);
      if (cast) {
        std::cout << "node " << cast->session.node << std::endl;
      } else {
        std::cout << "error " << why << std::endl;
      }
    } else if (command == "uncast" && cast) {
      platform::wayland::closeSession(*bus, *cast);
      cast.reset();
      std::cout << "uncast" << std::endl;
    } else {
      std::cout << "error unknown or out of turn: " << command << std::endl;
    }
  }
  if (cast) platform::wayland::closeSession(*bus, *cast);
  return 0;
}
