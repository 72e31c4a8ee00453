#include "platform/wayland/displays_wayland.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace corvane::platform::wayland {

namespace {

constexpr const char* kService = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kPath = "/org/gnome/Mutter/DisplayConfig";

// Reads one physical monitor: ((ssss) a(siiddada{sv}) a{sv}).
int readMonitor(sd_bus_message* m, std::vector<ModeState>& modes) {
  int r = sd_bus_message_enter_container(m, 'r', "(ssss)a(siiddada{sv})a{sv}");
  if (r <= 0) return r;
  const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *serial = nullptr;
  if ((r = sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &serial)) < 0) return r;
  if ((r = sd_bus_message_enter_container(m, 'a', "(siiddada{sv})")) < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'r', "siiddada{sv}")) > 0) {
    const char* id = nullptr;
    std::int32_t width = 0, height = 0;
    double refresh = 0, preferredScale = 0;
    if ((r = sd_bus_message_read(m, "siidd", &id, &width, &height, &refresh, &preferredScale)) < 0) return r;
    if ((r = sd_bus_message_skip(m, "ad")) < 0) return r;
    bool current = false;
    r = readDictionary(m, [&](const std::string& key) {
      if (key != "is-current") return sd_bus_message_skip(m, "v");
      int value = 0;
      const int read = sd_bus_message_read(m, "v", "b", &value);
      current = value != 0;
      return read;
    });
    if (r < 0) return r;
    if (current) modes.push_back({connector ? connector : "", width, height});
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  if ((r = sd_bus_message_skip(m, "a{sv}")) < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  return 1;
}

// Reads one logical monitor: (iiduba(ssss)a{sv}).
int readLogical(sd_bus_message* m, std::vector<LogicalMonitorState>& logical) {
  int r = sd_bus_message_enter_container(m, 'r', "iiduba(ssss)a{sv}");
  if (r <= 0) return r;
  LogicalMonitorState state;
  int primary = 0;
  if ((r = sd_bus_message_read(m, "iidub", &state.x, &state.y, &state.scale, &state.transform, &primary)) < 0) {
    return r;
  }
  state.primary = primary != 0;
  if ((r = sd_bus_message_enter_container(m, 'a', "(ssss)")) < 0) return r;
  const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *serial = nullptr;
  while ((r = sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &serial)) > 0) {
    state.connectors.emplace_back(connector ? connector : "");
  }
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  if ((r = sd_bus_message_skip(m, "a{sv}")) < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  logical.push_back(std::move(state));
  return 1;
}

}  // namespace

std::uint32_t monitorIdFor(const std::string& connector) {
  // Never destroyed: the bus thread may still ask while the process ends.
  static auto* mutex = new std::mutex;
  static auto* ids = new std::map<std::string, std::uint32_t>;
  std::lock_guard lock(*mutex);
  auto [it, added] = ids->emplace(connector, static_cast<std::uint32_t>(ids->size() + 1));
  return it->second;
}

std::vector<Monitor> layoutMonitors(const std::vector<LogicalMonitorState>& logical,
                                    const std::vector<ModeState>& modes, std::uint32_t layoutMode) {
  std::vector<Monitor> monitors;
  for (const LogicalMonitorState& l : logical) {
    if (l.connectors.empty()) continue;
    auto mode = std::find_if(modes.begin(), modes.end(),
                             [&](const ModeState& s) { return s.connector == l.connectors.front(); });
    if (mode == modes.end() || mode->width <= 0 || mode->height <= 0) continue;
    double width = mode->width, height = mode->height;
    if (l.transform % 2 == 1) std::swap(width, height);  // 90 and 270 degrees, flipped or not
    if (layoutMode == 1 && std::isfinite(l.scale) && l.scale > 0) {
      width /= l.scale;
      height /= l.scale;
    }
    Monitor m;
    m.connector = l.connectors.front();
    m.id = monitorIdFor(m.connector);
    m.x = l.x;
    m.y = l.y;
    m.width = static_cast<std::int32_t>(std::lround(width));
    m.height = static_cast<std::int32_t>(std::lround(height));
    m.primary = l.primary;
    monitors.push_back(std::move(m));
  }
  std::stable_sort(monitors.begin(), monitors.end(), [](const Monitor& a, const Monitor& b) {
    if (a.primary != b.primary) return a.primary;
    return std::tie(a.y, a.x) < std::tie(b.y, b.x);
  });
  return monitors;
}

std::optional<std::vector<Monitor>> readMonitors(sd_bus* bus) {
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus, kService, kPath, kService, "GetCurrentState", &error, &reply, "");
  sd_bus_error_free(&error);
  if (r < 0) return std::nullopt;
  std::vector<ModeState> modes;
  std::vector<LogicalMonitorState> logical;
  std::uint32_t serial = 0, layoutMode = 1;
  r = sd_bus_message_read(reply, "u", &serial);
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "((ssss)a(siiddada{sv})a{sv})");
  while (r >= 0 && (r = readMonitor(reply, modes)) > 0) {
  }
  if (r >= 0) r = sd_bus_message_exit_container(reply);
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "(iiduba(ssss)a{sv})");
  while (r >= 0 && (r = readLogical(reply, logical)) > 0) {
  }
  if (r >= 0) r = sd_bus_message_exit_container(reply);
  if (r >= 0) {
    r = readDictionary(reply, [&](const std::string& key) {
      if (key != "layout-mode") return sd_bus_message_skip(reply, "v");
      return sd_bus_message_read(reply, "v", "u", &layoutMode);
    });
  }
  sd_bus_message_unref(reply);
  if (r < 0) return std::nullopt;
  return layoutMonitors(logical, modes, layoutMode);
}

std::shared_ptr<Displays> Displays::create(std::shared_ptr<Bus> bus) {
  std::shared_ptr<Displays> displays(new Displays(bus));
  if (!bus) return displays;
  std::weak_ptr<Displays> weak = displays;
  displays->subscription_ = bus->subscribe(
      "type='signal',sender='org.gnome.Mutter.DisplayConfig',interface='org.gnome.Mutter.DisplayConfig',"
      "member='MonitorsChanged'",
      [weak](sd_bus_message* message) {
        auto self = weak.lock();
        if (!self) return;
        auto monitors = readMonitors(sd_bus_message_get_bus(message));
        if (!monitors) return;
        self->store(std::move(*monitors));
        // Called under its own lock, so that whoever takes the handler away
        // knows it is not running any more when onChange returns.
        std::lock_guard calling(self->handlerMutex_);
        std::function<void()> handler;
        {
          std::lock_guard lock(self->mutex_);
          handler = self->onChange_;
        }
        if (handler) handler();
      });
  displays->refresh(kCallTimeout);
  return displays;
}

Displays::~Displays() {
  if (bus_) bus_->unsubscribe(subscription_);
}

std::vector<Monitor> Displays::current() const {
  std::lock_guard lock(mutex_);
  return monitors_;
}

std::optional<Monitor> Displays::byId(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  for (const Monitor& m : monitors_) {
    if (m.id == id) return m;
  }
  return std::nullopt;
}

void Displays::store(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

std::optional<std::vector<Monitor>> Displays::refresh(std::chrono::milliseconds bound) {
  if (!bus_) return std::nullopt;
  auto answer = std::make_shared<std::optional<std::vector<Monitor>>>();
  auto guard = std::make_shared<std::mutex>();
  const bool done = bus_->run(
      [answer, guard](sd_bus* bus) {
        auto monitors = readMonitors(bus);
        std::lock_guard lock(*guard);
        *answer = std::move(monitors);
      },
      bound);
  std::lock_guard lock(*guard);
  if (!done || !*answer) return std::nullopt;
  store(**answer);
  return *answer;
}

void Displays::replace(std::vector<Monitor> monitors) {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    auto same = [](const Monitor& a, const Monitor& b) {
      return a.id == b.id && a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
    };
    const bool changed = !monitors_.empty() && !std::equal(monitors_.begin(), monitors_.end(), monitors.begin(),
                                                           monitors.end(), same);
    monitors_ = std::move(monitors);
    if (changed) handler = onChange_;
  }
  if (handler) handler();
}

void Displays::onChange(std::function<void()> handler) {
  std::lock_guard calling(handlerMutex_);
  std::lock_guard lock(mutex_);
  onChange_ = std::move(handler);
}

}  // namespace corvane::platform::wayland
