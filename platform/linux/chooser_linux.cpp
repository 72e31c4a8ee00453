// The one place the Linux desktop is chosen: every system factory asks here.
// Printing and the pasteboard stay with X (they reach a Wayland session
// through Xwayland when it offers one, and refuse otherwise): the compositor's
// interfaces give us no print dialog and no clipboard of their own.

#include "platform/linux/backends_linux.hpp"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <mutex>

namespace corvane::platform {

namespace linux_desktop {

namespace {

// Both names on the session bus, asked over a connection of its own with a
// short bound: a bus that does not answer is a desktop without them.
bool compositorOffersServices() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  sd_bus_set_method_call_timeout(bus, 1'000'000);
  bool all = true;
  for (const char* name : {"org.gnome.Mutter.ScreenCast", "org.gnome.Mutter.RemoteDesktop"}) {
    sd_bus_message* reply = nullptr;
    int owned = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", nullptr, &reply, "s", name) < 0 ||
        sd_bus_message_read(reply, "b", &owned) < 0 || !owned) {
      all = false;
    }
    sd_bus_message_unref(reply);
    if (!all) break;
  }
  sd_bus_flush_close_unref(bus);
  return all;
}

}  // namespace

Backend chooseBackend(bool waylandDisplaySet, bool compositorServices) {
  return waylandDisplaySet && compositorServices ? Backend::wayland : Backend::x11;
}

Backend chosenBackend() {
  static std::once_flag once;
  static Backend backend = Backend::x11;
  std::call_once(once, [] {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const bool set = display && *display;
    backend = chooseBackend(set, set && compositorOffersServices());
  });
  return backend;
}

}  // namespace linux_desktop

using linux_desktop::Backend;
using linux_desktop::chosenBackend;

std::unique_ptr<Application> makeSystemApplication(asio::io_context& main) {
  return chosenBackend() == Backend::wayland ? wayland::makeApplication(main) : x11::makeApplication(main);
}
std::unique_ptr<ScreenCapture> makeSystemScreenCapture(asio::io_context& main) {
  return chosenBackend() == Backend::wayland ? wayland::makeScreenCapture(main) : x11::makeScreenCapture(main);
}
std::unique_ptr<Desktop> makeSystemDesktop(asio::io_context& main) {
  return chosenBackend() == Backend::wayland ? wayland::makeDesktop(main) : x11::makeDesktop(main);
}
std::unique_ptr<InputEvents> makeSystemInputEvents(asio::io_context& main) {
  return chosenBackend() == Backend::wayland ? wayland::makeInputEvents(main) : x11::makeInputEvents(main);
}
std::unique_ptr<Permissions> makeSystemPermissions(std::chrono::milliseconds longestWait) {
  return chosenBackend() == Backend::wayland ? wayland::makePermissions(longestWait)
                                             : x11::makePermissions(longestWait);
}
std::unique_ptr<Printing> makeSystemPrinting() { return x11::makePrinting(); }
std::unique_ptr<Pasteboard> makeSystemPasteboard() { return x11::makePasteboard(); }

}  // namespace corvane::platform
