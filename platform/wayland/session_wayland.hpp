#pragma once
// A remote-desktop session of the compositor with its linked screen cast of
// one monitor: the cast delivers the picture over PipeWire, and the input of
// the same session reaches the desktop through the cast's stream (absolute
// pointer motion is in that stream's pixels).

#include "platform/wayland/bus_wayland.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvane::platform::wayland {

struct CastSession {
  std::string remoteDesktop;  // object paths
  std::string screenCast;
  std::string stream;
  std::uint32_t node = 0;  // the PipeWire node of the stream
  // A desktop portal session: `remoteDesktop` is its handle, and input is
  // aimed at the stream by its node.
  bool portal = false;
  // False for a view-only portal screen cast, which the portal gives no
  // devices: input aimed at it is dropped.
  bool takesInput = true;
};

// Opens a session recording `connector` with the cursor as metadata, starts
// it and waits for its PipeWire node. Each step is bounded; `why` says what
// failed. `onClosed` is called on the bus thread if the compositor closes the
// session or goes away while it is open, until `closeSession`.
struct OpenedSession {
  CastSession session;
  std::uint64_t closedWatch = 0;
  std::uint64_t ownerWatch = 0;
};
std::optional<OpenedSession> openSession(Bus& bus, const std::string& connector, std::function<void()> onClosed,
                                         std::string& why);
// Ends the watches and asks the compositor to stop it, without waiting.
void closeSession(Bus& bus, const OpenedSession& opened);

// Where remote input goes: the newest running cast, with the monitor it
// shows (global points) and its stream's size in pixels. The pointer as the
// cast last showed it, in stream pixels, is kept here too.
struct InputTarget {
  std::shared_ptr<Bus> bus;
  CastSession session;
  double originX = 0, originY = 0, width = 0, height = 0;  // the monitor, global points
  std::atomic<int> streamWidth{0}, streamHeight{0};
  std::atomic<bool> pointerKnown{false};
  std::atomic<int> pointerX{0}, pointerY{0};
  // Set once the compositor has made the virtual devices for this session.
  std::atomic<bool> devicesReady{false};
};

class InputTargets {
 public:
  static void set(std::shared_ptr<InputTarget> target);
  static void remove(const std::shared_ptr<InputTarget>& target);
  static std::shared_ptr<InputTarget> current();
  // The newest cast whose monitor holds the global point (x, y), else the
  // newest: a cast's absolute motion reaches only its own monitor.
  static std::shared_ptr<InputTarget> at(double x, double y);
  // Told (on whichever thread changed it) each time the current target or
  // the pointer it shows changed; null stops it. The casts' threads call
  // pointerChanged().
  static void onPointerChange(std::function<void()> handler);
  static void pointerChanged();
};

}  // namespace corvane::platform::wayland
