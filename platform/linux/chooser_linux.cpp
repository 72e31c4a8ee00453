// The one place the Linux desktop is chosen: every system factory asks here.
// Printing and the pasteboard stay with X (they reach a Wayland session
// through Xwayland when it offers one, and refuse otherwise): the compositor's
// interfaces give us no print dialog and no clipboard of their own.

#include "platform/linux/backends_linux.hpp"
#include "platform/linux/user_bus_linux.hpp"
#include "platform/wayland/bus_wayland.hpp"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace corvane::platform {

namespace linux_desktop {

namespace {

using platform::wayland::nameHasOwner;

// Both compositor names on the session bus.
bool compositorOffersServices(sd_bus* bus) {
  return nameHasOwner(bus, "org.gnome.Mutter.ScreenCast") && nameHasOwner(bus, "org.gnome.Mutter.RemoteDesktop");
}

// The portal answers for remote desktop with keyboard or pointer and for
// screen casts of monitors. Asking starts it when the bus activates it.
bool portalOffersServices(sd_bus* bus) {
  std::uint32_t devices = 0, sources = 0;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const bool asked =
      sd_bus_get_property_trivial(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.RemoteDesktop", "AvailableDeviceTypes", &error, 'u',
                                  &devices) >= 0 &&
      sd_bus_get_property_trivial(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.ScreenCast", "AvailableSourceTypes", &error, 'u',
                                  &sources) >= 0;
  sd_bus_error_free(&error);
  return asked && (devices & 3u) != 0 && (sources & 1u) != 0;
}

}  // namespace

Backend chooseBackend(const Offer& offer) {
  if (!offer.waylandDisplaySet) return Backend::x11;
  if (offer.portalPreferred && offer.portalServices) return Backend::portal;
  if (offer.compositorServices) return Backend::wayland;
  return offer.portalServices ? Backend::portal : Backend::x11;
}

Backend chosenBackend() {
  static std::once_flag once;
  static Backend backend = Backend::x11;
  std::call_once(once, [] {
    Offer offer;
    const char* display = std::getenv("WAYLAND_DISPLAY");
    offer.waylandDisplaySet = display && *display;
    const char* service = std::getenv("CORVANE_WAYLAND_SERVICE");
    offer.portalPreferred = service && std::strcmp(service, "portal") == 0;
    // Asked over a connection of its own with short bounds: a bus that does
    // not answer is a desktop without these services. Its handshake gets
    // longer than a call, since a bus that is slow at login must not make a
    // Wayland desktop an X11 one.
    sd_bus* bus = offer.waylandDisplaySet ? linux_desktop::openUserBus(std::chrono::seconds(5)) : nullptr;
    if (bus) {
      sd_bus_set_method_call_timeout(bus, 1'000'000);
      offer.compositorServices = !offer.portalPreferred && compositorOffersServices(bus);
      if (!offer.compositorServices) {
        // A portal that is activated on demand needs longer for its first
        // answer.
        sd_bus_set_method_call_timeout(bus, 5'000'000);
        offer.portalServices = portalOffersServices(bus);
      }
      sd_bus_flush_close_unref(bus);
    }
    backend = chooseBackend(offer);
  });
  return backend;
}

}  // namespace linux_desktop

using linux_desktop::chosenBackend;
using linux_desktop::isWayland;

std::unique_ptr<Application> makeSystemApplication(asio::io_context& main) {
  return isWayland(chosenBackend()) ? wayland::makeApplication(main) : x11::makeApplication(main);
}
std::unique_ptr<ScreenCapture> makeSystemScreenCapture(asio::io_context& main) {
  return isWayland(chosenBackend()) ? wayland::makeScreenCapture(main) : x11::makeScreenCapture(main);
}
std::unique_ptr<Desktop> makeSystemDesktop(asio::io_context& main) {
  return isWayland(chosenBackend()) ? wayland::makeDesktop(main) : x11::makeDesktop(main);
}
std::unique_ptr<InputEvents> makeSystemInputEvents(asio::io_context& main) {
  return isWayland(chosenBackend()) ? wayland::makeInputEvents(main) : x11::makeInputEvents(main);
}
std::unique_ptr<Permissions> makeSystemPermissions(std::chrono::milliseconds longestWait) {
  return isWayland(chosenBackend()) ? wayland::makePermissions(longestWait) : x11::makePermissions(longestWait);
}
std::unique_ptr<Printing> makeSystemPrinting() { return x11::makePrinting(); }
std::unique_ptr<Pasteboard> makeSystemPasteboard() { return x11::makePasteboard(); }

}  // namespace corvane::platform
