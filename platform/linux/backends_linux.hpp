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

enum class Backend { x11, wayland };

// The desktop to serve: Wayland when WAYLAND_DISPLAY is set and the session
// bus has the compositor's screen-cast and remote-desktop services, otherwise
// X11 (which refuses everything when there is no X server either). Asked once
// per process; the answer is kept.
Backend chosenBackend();

// The rule itself, for tests: what the environment says and whether the
// compositor offers its services.
Backend chooseBackend(bool waylandDisplaySet, bool compositorServices);

}  // namespace linux_desktop

}  // namespace corvane::platform
