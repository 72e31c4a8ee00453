#include "tests/wayland/desktop_portal.hpp"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane::testing {

namespace {

constexpr const char* kFrontend = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kPermissionStore = "/usr/libexec/xdg-permission-store";
constexpr const char* kBackend = CORVANE_BIN_DIR "/test_portal_backend";

const char* const kVariables[] = {"XDG_DESKTOP_PORTAL_DIR", "XDG_CURRENT_DESKTOP",      "XDG_DATA_HOME",
                                  "XDG_STATE_HOME",         "CORVANE_WAYLAND_SERVICE", "CORVANE_PORTAL_ANSWER_MS",
                                  "CORVANE_TEST_PORTAL_MODE", "CORVANE_TEST_PORTAL_LOG"};

}  // namespace

std::string DesktopPortal::missingPrograms() {
  for (const char* program : {kFrontend, kPermissionStore, kBackend}) {
    if (access(program, X_OK) != 0) return std::string("not installed: ") + program;
  }
  return {};
}

DesktopPortal::DesktopPortal(HeadlessMutter& session, const std::string& mode,
                             std::chrono::milliseconds answerBound)
    : session_(session) {
  using namespace std::chrono_literals;
  problem_ = missingPrograms();
  if (!problem_.empty()) return;
  const std::string root = session.runtimeDir();
  const std::string portals = root + "/portals";
  std::filesystem::create_directories(portals);
  std::ofstream(portals + "/corvanetest.portal") << "[portal]\n"
                                                    "DBusName=org.freedesktop.impl.portal.desktop.corvanetest\n"
                                                    "Interfaces=org.freedesktop.impl.portal.RemoteDesktop;"
                                                    "org.freedesktop.impl.portal.ScreenCast;\n"
                                                    "UseIn=corvanetest\n";
  stateDir_ = root + "/state";
  requestLog_ = root + "/portal-requests.log";
  setenv("XDG_DESKTOP_PORTAL_DIR", portals.c_str(), 1);
  setenv("XDG_CURRENT_DESKTOP", "corvanetest", 1);
  setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  setenv("XDG_STATE_HOME", stateDir_.c_str(), 1);
  setenv("CORVANE_WAYLAND_SERVICE", "portal", 1);
  setenv("CORVANE_PORTAL_ANSWER_MS", std::to_string(answerBound.count()).c_str(), 1);
  setenv("CORVANE_TEST_PORTAL_MODE", mode.c_str(), 1);
  setenv("CORVANE_TEST_PORTAL_LOG", requestLog_.c_str(), 1);

  // The frontend reads what its backends offer when it starts, so they come
  // first.
  session.startChild("xdg-permission-store", {kPermissionStore, "--replace"});
  if (!session.waitForBusName("org.freedesktop.impl.portal.PermissionStore", 5s)) {
    problem_ = "the permission store did not come up";
    return;
  }
  session.startChild("test_portal_backend", {kBackend});
  if (!session.waitForBusName("org.freedesktop.impl.portal.desktop.corvanetest", 5s)) {
    problem_ = "the test portal backend did not come up";
    return;
  }
  session.startChild("xdg-desktop-portal", {kFrontend, "--replace", "--verbose"});
  if (!session.waitForBusName("org.freedesktop.portal.Desktop", 10s)) {
    problem_ = "xdg-desktop-portal did not come up";
  }
}

DesktopPortal::~DesktopPortal() {
  for (const char* name : {"xdg-desktop-portal", "test_portal_backend", "xdg-permission-store"}) {
    session_.stopChild(name);
  }
  for (const char* variable : kVariables) unsetenv(variable);
}

std::uint32_t DesktopPortal::version(const char* interface) const {
  sd_bus* bus = nullptr;
  std::uint32_t version = 0;
  if (sd_bus_new(&bus) < 0) return 0;
  if (sd_bus_set_address(bus, session_.busAddress().c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
      sd_bus_start(bus) >= 0) {
    sd_bus_set_method_call_timeout(bus, 2'000'000);
    sd_bus_get_property_trivial(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                interface, "version", nullptr, 'u', &version);
  }
  sd_bus_close_unref(bus);
  return version;
}

std::string DesktopPortal::requests() const {
  std::ifstream in(requestLog_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace corvane::testing
