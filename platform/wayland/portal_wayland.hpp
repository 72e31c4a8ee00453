#pragma once
// Screen casts and remote input through the desktop portal
// (org.freedesktop.portal.RemoteDesktop with ScreenCast), for desktops where
// the compositor's own services are not ours to use: KDE, or GNOME when the
// agent is not a system service.
//
// One portal session serves the process: keyboard and pointer, and every
// monitor the person chose (one cast can carry several). Starting it may ask
// the person; the portal's restore token (restore_token_wayland) lets the
// next start go through without asking. A portal that keeps no remote-desktop
// session across starts (RemoteDesktop before version 2, as in
// xdg-desktop-portal 1.16) would ask at every start; where its ScreenCast
// keeps sessions (version 4), a process that never needed input makes a
// view-only screen cast instead, with a token of its own, so that watching
// asks once. The first need for input after that makes a remote-desktop
// session, which asks. The session is held by the streams
// that use it and closed a moment after the last one lets go; the monitors
// it showed stay known as the displays.
//
// Each request answers through a Response signal on a path we can name before
// the call (our unique name and a handle token of our own), so the signal is
// subscribed first and cannot be missed; every wait has a bound.

#include "platform/screen_capture.hpp"
#include "platform/wayland/bus_wayland.hpp"
#include "platform/wayland/displays_wayland.hpp"

#include <atomic>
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
  // Whether remote input may go through this session (a remote-desktop
  // session, not a view-only screen cast).
  bool takesInput() const { return input_; }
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
  PortalCast(std::shared_ptr<Bus> bus, std::string session, bool input)
      : bus_(std::move(bus)), session_(std::move(session)), input_(input) {}
  void close();  // the portal closed it, on the bus thread

  std::shared_ptr<Bus> bus_;
  std::string session_;
  bool input_ = true;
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
  // `failure` set when none could be started. One start at a time. Once
  // input was expected, a running view-only cast does not do: a
  // remote-desktop session is started beside it.
  std::shared_ptr<PortalCast> acquire(Failure& failure);

  // Says that remote input will be wanted (a start with control): from now
  // on this process starts remote-desktop sessions only. It stays so for the
  // life of the process, so that a session made again later (a recovery, a
  // monitor switch after the portal closed it) takes input too.
  void expectInput() { inputWanted_ = true; }

  // The displays of the session started last (empty before the first).
  std::shared_ptr<Displays> displays() const { return displays_; }

  // Keeps `cast` open for `grace` even when nothing else holds it: the
  // catalogue starts the session for the stream that follows, and a stream
  // that ends for another (a switch to another monitor) would otherwise
  // close it, and the next start would ask the person again.
  void keepFor(std::shared_ptr<PortalCast> cast, std::chrono::milliseconds grace);

  explicit Portal(std::shared_ptr<Bus> bus);

 private:
  std::shared_ptr<PortalCast> start(Failure& failure, bool input);
  void letGoWhenDue();
  // Whether a view-only start should be a screen cast of its own: the
  // portal's remote desktop keeps no session, its screen cast does. Asked
  // once, under starting_.
  bool viewOnlyCastPersistsAlone();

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
  std::atomic<bool> inputWanted_{false};
  std::optional<bool> viewOnlyAlone_;  // under starting_
};

// Remote input on a portal session, fire and forget, in the order given.
void portalKey(Bus& bus, const std::string& session, std::uint32_t code, bool down);
void portalButton(Bus& bus, const std::string& session, std::int32_t code, bool down);
void portalMotion(Bus& bus, const std::string& session, std::uint32_t node, double x, double y);
void portalWheel(Bus& bus, const std::string& session, std::int32_t steps);

}  // namespace corvane::platform::wayland
