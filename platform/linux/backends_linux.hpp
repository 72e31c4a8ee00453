#pragma once
// The Linux desktops this binary can serve, each behind the same service
// interfaces, and the choice between them made once at start (chooser_linux).
// The agent only ever sees the makeSystem...() factories.

#include <chrono>
#include <memory>

#include <asio/io_context.hpp>

#include "platform/application.hpp"
#include "platform/desktop.hpp"
#include "platform/input_events.hpp"
#include "platform/pasteboard.hpp"
#include "platform/permissions.hpp"
#include "platform/printing.hpp"
#include "platform/screen_capture.hpp"

namespace corvane::platform {

namespace x11 {
std::unique_ptr<Application> makeApplication(asio::io_context& main);
std::unique_ptr<ScreenCapture> makeScreenCapture(asio::io_context& main);
std::unique_ptr<Desktop> makeDesktop(asio::io_context& main);
std::unique_ptr<InputEvents> makeInputEvents(asio::io_context& main);
std::unique_ptr<Permissions> makePermissions(std::chrono::milliseconds longestWait);
std::unique_ptr<Printing> makePrinting();
std::unique_ptr<Pasteboard> makePasteboard();
}  // namespace x11

namespace wayland {
std::unique_ptr<Application> makeApplication(asio::io_context& main);
std::unique_ptr<ScreenCapture> makeScreenCapture(asio::io_context& main);
std::unique_ptr<Desktop> makeDesktop(asio::io_context& main);
std::unique_ptr<InputEvents> makeInputEvents(asio::io_context& main);
std::unique_ptr<Permissions> makePermissions(std::chrono::milliseconds longestWait);
}  // namespace wayland

namespace linux_desktop {

// wayland: the compositor's own remote-desktop and screen-cast services;
// portal: the same services behind the desktop portal, which asks the person.
enum class Backend { x11, wayland, portal };

// What the start-up environment offers.
struct Offer {
  bool waylandDisplaySet = false;
  bool compositorServices = false;  // org.gnome.Mutter.ScreenCast and .RemoteDesktop
  bool portalServices = false;      // org.freedesktop.portal.Desktop with RemoteDesktop and ScreenCast
  bool portalPreferred = false;     // CORVANE_WAYLAND_SERVICE=portal
};

// The desktop to serve: with WAYLAND_DISPLAY set, the compositor's services
// when the session bus has them (unless the portal is preferred and offered),
// else the portal when it offers remote desktop and screen cast; otherwise
// X11 (which refuses everything when there is no X server either). Asked once
// per process; the answer is kept.
Backend chosenBackend();

// The rule itself, for tests.
Backend chooseBackend(const Offer& offer);

// Both Wayland flavours share the backend's services.
inline bool isWayland(Backend b) { return b == Backend::wayland || b == Backend::portal; }

}  // namespace linux_desktop

}  // namespace corvane::platform
