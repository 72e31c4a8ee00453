#pragma once
// The desktop portal on a test's headless compositor: Debian's
// xdg-desktop-portal with its permission store, and our own backend
// (portal_backend/) that answers the person's part without a dialog, as told:
// "approve", "deny" or "silent". Children of the test, ended by pid.
//
// While it runs, this process's environment selects that backend
// (XDG_DESKTOP_PORTAL_DIR, XDG_CURRENT_DESKTOP), keeps the portal's stored
// permissions and the agent's state under the test's runtime directory
// (XDG_DATA_HOME, XDG_STATE_HOME) and tells agents started afterwards to use
// the portal (CORVANE_WAYLAND_SERVICE=portal) and to wait `answerBound` for
// the person.

#include "tests/wayland/headless_mutter.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace corvane::testing {

class DesktopPortal {
 public:
  static std::string missingPrograms();

  DesktopPortal(HeadlessMutter& session, const std::string& mode,
                std::chrono::milliseconds answerBound = std::chrono::seconds(3));
  ~DesktopPortal();
  DesktopPortal(const DesktopPortal&) = delete;
  DesktopPortal& operator=(const DesktopPortal&) = delete;

  bool running() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

  // One line per request our backend was given.
  std::string requests() const;
  std::string frontendLog() const { return session_.childLog("xdg-desktop-portal"); }
  // Where the agent keeps the restore token, and that of a view-only cast.
  std::string tokenFile() const { return stateDir_ + "/corvane/portal-restore-token"; }
  std::string viewTokenFile() const { return stateDir_ + "/corvane/portal-view-restore-token"; }

  // The frontend's version of the remote-desktop portal: from 2 on it keeps
  // remote-desktop sessions across starts (Debian 12's xdg-desktop-portal
  // 1.16 offers 1 and refuses to: "Remote desktop sessions cannot persist").
  std::uint32_t remoteDesktopVersion() const { return version("org.freedesktop.portal.RemoteDesktop"); }
  // From 4 on it keeps screen-cast sessions (1.16 offers 4).
  std::uint32_t screenCastVersion() const { return version("org.freedesktop.portal.ScreenCast"); }

  // The portal going away while in use.
  void stopFrontend() { session_.stopChild("xdg-desktop-portal"); }

 private:
  std::uint32_t version(const char* interface) const;

  HeadlessMutter& session_;
  std::string stateDir_;
  std::string requestLog_;
  std::string problem_;
};

}  // namespace corvane::testing
