// Trust on a GNOME Wayland session: the compositor decides, through its
// services on the session bus. Recording needs its screen-cast service,
// posting input its remote-desktop service; both are watched, so an answer
// never waits on the compositor once the first is in.

#include "platform/permissions.hpp"
#include "platform/linux/backends_linux.hpp"

#include "platform/wayland/bus_wayland.hpp"
#include "platform/wayland/portal_wayland.hpp"

#include <atomic>
#include <cstring>

namespace corvane::platform {

namespace {

constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";

class WaylandPermissions final : public Permissions {
 public:
  explicit WaylandPermissions(std::chrono::milliseconds longestWait)
      : bus_(wayland::Bus::shared()),
        // Through the portal both are the portal's to give, at each start.
        screenCast_(wayland::Portal::inUse() ? kPortal : kScreenCast),
        remoteDesktop_(wayland::Portal::inUse() ? kPortal : kRemoteDesktop) {
    if (!bus_) return;
    auto names = names_;
    // Watched first, so that a change between the question and the watch is
    // not missed.
    watch_ = bus_->subscribe(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged'",
        [names, screenCast = screenCast_, remoteDesktop = remoteDesktop_](sd_bus_message* m) {
          const char *name = nullptr, *before = nullptr, *after = nullptr;
          if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || !name) return;
          const bool owned = after && *after;
          if (std::strcmp(name, screenCast) == 0) names->screenCast = owned;
          if (std::strcmp(name, remoteDesktop) == 0) names->remoteDesktop = owned;
        });
    bus_->run(
        [names, screenCast = screenCast_, remoteDesktop = remoteDesktop_](sd_bus* bus) {
          names->screenCast = wayland::nameHasOwner(bus, screenCast);
          names->remoteDesktop = wayland::nameHasOwner(bus, remoteDesktop);
        },
        longestWait);
  }
  ~WaylandPermissions() override {
    if (bus_) bus_->unsubscribe(watch_);
  }

  bool screenRecordingAllowed() override { return bus_ && bus_->connected() && names_->screenCast; }
  // The compositor shows no prompt for its own remote-desktop service.
  // Through the portal the question with a prompt is the one a start with
  // control asks before its catalogue: the portal's sessions from then on
  // take input, and the person is asked for it when the session starts.
  bool accessibilityTrusted(bool prompt) override {
    if (prompt) {
      if (auto portal = wayland::Portal::inUse()) portal->expectInput();
    }
    return bus_ && bus_->connected() && names_->remoteDesktop;
  }

 private:
  struct Names {
    std::atomic<bool> screenCast{false};
    std::atomic<bool> remoteDesktop{false};
  };

  std::shared_ptr<wayland::Bus> bus_;
  const char* const screenCast_;
  const char* const remoteDesktop_;
  std::shared_ptr<Names> names_ = std::make_shared<Names>();
  std::uint64_t watch_ = 0;
};

}  // namespace

std::unique_ptr<Permissions> wayland::makePermissions(std::chrono::milliseconds longestWait) {
  return std::make_unique<WaylandPermissions>(longestWait);
}

}  // namespace corvane::platform
