#pragma once
// Screen casts and remote input through the desktop portal
// (org.freedesktop.portal.RemoteDesktop with ScreenCast), for desktops where
// the compositor's own services are not ours to use: KDE, or GNOME when the
// agent is not a system service.
//
// One portal session serves the process: keyboard and pointer, and every
// monitor the person chose (one cast can carry several). Starting it may ask
// the person; the portal's restore token (restore_token_wayland) lets the
// next start go through without asking. The session is held by the streams
// that use it and closed a moment after the last one lets go; the monitors
// it showed stay known as the displays.
//
// Each request answers through a Response signal on a path we can name before
// the call (our unique name and a handle token of our own), so the signal is
// subscribed first and cannot be missed; every wait has a bound.

#include "platform/screen_capture.hpp"
#include "platform/wayland/bus_wayland.hpp"
#include "platform/wayland/displays_wayland.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::platform::wayland {

// One stream of a started session: its PipeWire node and where it sits in the
// desktop's layout (as the portal reports it, when it does).
struct PortalStream {
  std::uint32_t node = 0;
  bool placed = false;
  std::int32_t x = 0, y = 0;
  std::int32_t width = 0, height = 0;
};

// The streams as displays, the first one primary. Streams without a size are
// left out; streams without a position are placed left to right after the
// others. Two streams at the same place are one display (the first).
std::vector<Monitor> monitorsOfStreams(const std::vector<PortalStream>& streams);
// The display a stream is.
std::uint32_t monitorIdOfStream(const PortalStream& stream);

// How long a start waits for the person to answer: two minutes, or
// CORVANE_PORTAL_ANSWER_MS (a positive number of milliseconds, at most ten
// minutes).
std::chrono::milliseconds portalAnswerBound();

// What a portal failure means to the agent: a person who declined, or did not
// answer in time, refused screen recording (-3801); a portal that went away
// interrupted the connection (-3805); anything else is a failed start.
enum class PortalOutcome { started, declined, unanswered, failed, lost };
Failure portalFailure(PortalOutcome outcome, const std::string& why);

// A started portal session.
class PortalCast {
 public:
  ~PortalCast();
  PortalCast(const PortalCast&) = delete;
  PortalCast& operator=(const PortalCast&) = delete;

  const std::string& session() const { return session_; }
  const std::vector<PortalStream>& streams() const { return streams_; }
  std::optional<PortalStream> streamFor(std::uint32_t monitorId) const;

  // A PipeWire connection to the session's streams (ours to close), or -1.
  int openPipeWire(std::chrono::milliseconds bound);

  // Calls `handler` (on the bus thread) when the portal closes the session or
  // goes away; at once when that has happened already. Until forgotten.
  std::uint64_t onClosed(std::function<void()> handler);
  void forget(std::uint64_t token);
  bool closed() const;

 private:
  friend class Portal;
  PortalCast(std::shared_ptr<Bus> bus, std::string session) : bus_(std::move(bus)), session_(std::move(session)) {}
  void close();  // the portal closed it, on the bus thread

  std::shared_ptr<Bus> bus_;
  std::string session_;
  std::vector<PortalStream> streams_;
  std::uint64_t closedWatch_ = 0;
  std::uint64_t ownerWatch_ = 0;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::map<std::uint64_t, std::function<void()>> handlers_;
  std::uint64_t lastHandler_ = 0;
};

class Portal {
 public:
  // The process's portal when the chosen desktop is the portal; null
  // otherwise.
  static std::shared_ptr<Portal> inUse();

  // The running session, or a new one (which may ask the person). Null with
  // `failure` set when none could be started. One start at a time.
  std::shared_ptr<PortalCast> acquire(Failure& failure);

  // The displays of the session started last (empty before the first).
  std::shared_ptr<Displays> displays() const { return displays_; }

  // Keeps `cast` open for `grace` even when nothing else holds it: the
  // catalogue starts the session for the stream that follows, and a stream
  // that ends for another (a switch to another monitor) would otherwise
  // close it, and the next start would ask the person again.
  void keepFor(std::shared_ptr<PortalCast> cast, std::chrono::milliseconds grace);

  explicit Portal(std::shared_ptr<Bus> bus);

 private:
  std::shared_ptr<PortalCast> start(Failure& failure);
  void letGoWhenDue();

  std::shared_ptr<Bus> bus_;
  std::shared_ptr<Displays> displays_;
  std::mutex starting_;  // held through a start
  std::mutex mutex_;
  std::weak_ptr<PortalCast> current_;
  std::shared_ptr<PortalCast> kept_;
  std::chrono::steady_clock::time_point keptUntil_;
  std::condition_variable keptChanged_;
  std::string sender_;  // our unique name as the portal spells it in paths
  std::uint64_t lastToken_ = 0;
};

// Remote input on a portal session, fire and forget, in the order given.
void portalKey(Bus& bus, const std::string& session, std::uint32_t code, bool down);
void portalButton(Bus& bus, const std::string& session, std::int32_t code, bool down);
void portalMotion(Bus& bus, const std::string& session, std::uint32_t node, double x, double y);
void portalWheel(Bus& bus, const std::string& session, std::int32_t steps);

}  // namespace corvane::platform::wayland
