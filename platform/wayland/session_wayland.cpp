#include "platform/wayland/session_wayland.hpp"

#include <condition_variable>
#include <vector>

namespace corvane::platform::wayland {

namespace {

constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
// Cursor mode "metadata": the picture comes without the pointer, which we
// draw (or not) as the stream's configuration says.
constexpr std::uint32_t kCursorMetadata = 2;
constexpr std::chrono::milliseconds kNodeWait{3000};

std::string errorText(const sd_bus_error& error, int r) {
  if (error.message) return error.message;
  if (error.name) return error.name;
  return "error " + std::to_string(r);
}

// The set-up calls, in order, on the bus thread.
bool createSessions(sd_bus* bus, const std::string& connector, CastSession& s, std::string& why) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  auto done = [&](int r, const char* step) {
    if (r >= 0) return true;
    why = std::string(step) + ": " + errorText(error, r);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    reply = nullptr;
    return false;
  };
  const char* path = nullptr;
  int r = sd_bus_call_method(bus, kRemoteDesktop, "/org/gnome/Mutter/RemoteDesktop", kRemoteDesktop, "CreateSession",
                             &error, &reply, "");
  if (r >= 0) r = sd_bus_message_read(reply, "o", &path);
  if (!done(r, "remote desktop session")) return false;
  s.remoteDesktop = path;
  sd_bus_message_unref(reply);
  reply = nullptr;

  char* id = nullptr;
  r = sd_bus_get_property_string(bus, kRemoteDesktop, s.remoteDesktop.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                                 "SessionId", &error, &id);
  if (!done(r, "session id")) return false;
  const std::string sessionId = id ? id : "";
  free(id);

  r = sd_bus_call_method(bus, kScreenCast, "/org/gnome/Mutter/ScreenCast", kScreenCast, "CreateSession", &error,
                         &reply, "a{sv}", 1, "remote-desktop-session-id", "s", sessionId.c_str());
  if (r >= 0) r = sd_bus_message_read(reply, "o", &path);
  if (!done(r, "screen cast session")) return false;
  s.screenCast = path;
  sd_bus_message_unref(reply);
  reply = nullptr;

  r = sd_bus_call_method(bus, kScreenCast, s.screenCast.c_str(), "org.gnome.Mutter.ScreenCast.Session",
                         "RecordMonitor", &error, &reply, "sa{sv}", connector.c_str(), 1, "cursor-mode", "u",
                         kCursorMetadata);
  if (r >= 0) r = sd_bus_message_read(reply, "o", &path);
  if (!done(r, "record monitor")) return false;
  s.stream = path;
  sd_bus_message_unref(reply);
  return true;
}

void stopRemoteDesktop(sd_bus* bus, const std::string& path) {
  if (path.empty()) return;
  sd_bus_call_method(bus, kRemoteDesktop, path.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr,
                     nullptr, "");
}

struct NodeWait {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::uint32_t> node;
};

}  // namespace

std::optional<OpenedSession> openSession(Bus& bus, const std::string& connector, std::function<void()> onClosed,
                                         std::string& why) {
  struct Result {
    std::mutex mutex;
    CastSession session;
    std::string why;
    bool ok = false;
    bool abandoned = false;  // the caller stopped waiting
  };
  auto result = std::make_shared<Result>();
  const bool ran = bus.run(
      [result, connector](sd_bus* b) {
        CastSession s;
        std::string failure;
        const bool ok = createSessions(b, connector, s, failure);
        std::lock_guard lock(result->mutex);
        // A half-made session, or one nobody waits for any more, is not left
        // behind.
        if (!ok || result->abandoned) stopRemoteDesktop(b, s.remoteDesktop);
        result->session = s;
        result->why = failure;
        result->ok = ok;
      },
      kCallTimeout * 4);
  OpenedSession opened;
  {
    std::lock_guard lock(result->mutex);
    // A session made just after the wait ran out is taken all the same: the
    // work saw no one give up on it, so it did not stop it, and nobody else
    // would.
    if (!result->ok) {
      why = ran ? result->why : "the compositor did not answer in time";
      result->abandoned = true;
      return std::nullopt;
    }
    opened.session = result->session;
  }

  auto wait = std::make_shared<NodeWait>();
  const std::uint64_t nodeWatch = bus.subscribe(
      "type='signal',sender='org.gnome.Mutter.ScreenCast',interface='org.gnome.Mutter.ScreenCast.Stream',"
      "member='PipeWireStreamAdded',path='" + opened.session.stream + "'",
      [wait](sd_bus_message* m) {
        std::uint32_t node = 0;
        if (sd_bus_message_read(m, "u", &node) < 0) return;
        std::lock_guard lock(wait->mutex);
        wait->node = node;
        wait->cv.notify_all();
      });
  auto closed = std::make_shared<std::function<void()>>(std::move(onClosed));
  opened.closedWatch = bus.subscribe(
      "type='signal',sender='org.gnome.Mutter.RemoteDesktop',interface='org.gnome.Mutter.RemoteDesktop.Session',"
      "member='Closed',path='" + opened.session.remoteDesktop + "'",
      [closed](sd_bus_message*) { (*closed)(); });
  opened.ownerWatch = bus.subscribe(
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
      "arg0='org.gnome.Mutter.RemoteDesktop'",
      [closed](sd_bus_message* m) {
        const char *name = nullptr, *before = nullptr, *after = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &before, &after) >= 0 && (!after || !*after)) (*closed)();
      });

  auto started = std::make_shared<std::atomic<int>>(1);
  const std::string rd = opened.session.remoteDesktop;
  const bool startRan = bus.run(
      [rd, started](sd_bus* b) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        started->store(sd_bus_call_method(b, kRemoteDesktop, rd.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                                          "Start", &error, nullptr, ""));
        sd_bus_error_free(&error);
      },
      kCallTimeout);
  std::optional<std::uint32_t> node;
  if (startRan && started->load() >= 0) {
    std::unique_lock lock(wait->mutex);
    wait->cv.wait_for(lock, kNodeWait, [&] { return wait->node.has_value(); });
    node = wait->node;
  }
  bus.unsubscribe(nodeWatch);
  if (!node) {
    why = startRan && started->load() >= 0 ? "no PipeWire stream from the compositor" : "the session did not start";
    closeSession(bus, opened);
    return std::nullopt;
  }
  opened.session.node = *node;
  return opened;
}

void closeSession(Bus& bus, const OpenedSession& opened) {
  bus.unsubscribe(opened.closedWatch);
  bus.unsubscribe(opened.ownerWatch);
  const std::string rd = opened.session.remoteDesktop;
  bus.post([rd](sd_bus* b) { stopRemoteDesktop(b, rd); });
}

namespace {
std::mutex targetsMutex;
std::vector<std::shared_ptr<InputTarget>> targets;
std::mutex pointerHandlerMutex;
std::function<void()> pointerHandler;
}  // namespace

void InputTargets::set(std::shared_ptr<InputTarget> target) {
  {
    std::lock_guard lock(targetsMutex);
    targets.push_back(std::move(target));
  }
  pointerChanged();
}

void InputTargets::remove(const std::shared_ptr<InputTarget>& target) {
  {
    std::lock_guard lock(targetsMutex);
    std::erase(targets, target);
  }
  pointerChanged();
}

void InputTargets::onPointerChange(std::function<void()> handler) {
  std::lock_guard lock(pointerHandlerMutex);
  pointerHandler = std::move(handler);
}

void InputTargets::pointerChanged() {
  // Called under its own lock so that a handler being cleared is never
  // running afterwards; the handler only posts.
  std::lock_guard lock(pointerHandlerMutex);
  if (pointerHandler) pointerHandler();
}

std::shared_ptr<InputTarget> InputTargets::current() {
  std::lock_guard lock(targetsMutex);
  return targets.empty() ? nullptr : targets.back();
}

std::shared_ptr<InputTarget> InputTargets::at(double x, double y) {
  std::lock_guard lock(targetsMutex);
  for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
    const InputTarget& t = **it;
    if (x >= t.originX && x < t.originX + t.width && y >= t.originY && y < t.originY + t.height) return *it;
  }
  return targets.empty() ? nullptr : targets.back();
}

}  // namespace corvane::platform::wayland
