#pragma once
// The compositor's monitors, from org.gnome.Mutter.DisplayConfig: each logical
// monitor is a display, placed and sized in the compositor's layout (global
// points), recorded by the connector of its first physical monitor.

#include "platform/wayland/bus_wayland.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::platform::wayland {

struct Monitor {
  std::uint32_t id = 0;  // stable for the connector for the life of the process
  std::string connector;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;  // layout points
  std::int32_t height = 0;
  bool primary = false;
};

// One logical monitor of the state as the compositor reports it.
struct LogicalMonitorState {
  std::int32_t x = 0;
  std::int32_t y = 0;
  double scale = 1;
  std::uint32_t transform = 0;
  bool primary = false;
  std::vector<std::string> connectors;
};
struct ModeState {
  std::string connector;
  std::int32_t width = 0;  // the current mode, in pixels
  std::int32_t height = 0;
};

// Turns a reported state into displays, primary first, then by place. In the
// logical layout mode (1) a mode's pixels are divided by the scale; a quarter
// turn swaps width and height. Monitors without a current mode are left out.
std::vector<Monitor> layoutMonitors(const std::vector<LogicalMonitorState>& logical,
                                    const std::vector<ModeState>& modes, std::uint32_t layoutMode);

// The identifier of a connector: the same number each time it is asked.
std::uint32_t monitorIdFor(const std::string& connector);

// Reads GetCurrentState; on the bus thread. None when the call failed.
std::optional<std::vector<Monitor>> readMonitors(sd_bus* bus);

// The monitors as last read, kept up to date from MonitorsChanged. Any
// thread; nothing here waits on the compositor longer than the bound given.
class Displays : public std::enable_shared_from_this<Displays> {
 public:
  static std::shared_ptr<Displays> create(std::shared_ptr<Bus> bus);
  ~Displays();

  // The last known monitors (empty before the first answer).
  std::vector<Monitor> current() const;
  // Asks again and waits at most `bound`; none on failure.
  std::optional<std::vector<Monitor>> refresh(std::chrono::milliseconds bound);
  std::optional<Monitor> byId(std::uint32_t id) const;

  // Called on the bus thread after each change, the new monitors already
  // current. Once it returns, the handler it replaced is not running and will
  // not run again, so an owner may go right after onChange(nullptr). Not from
  // inside a handler.
  void onChange(std::function<void()> handler);

  // Puts `monitors` in place of the known ones, for displays that come from
  // elsewhere than DisplayConfig (the portal's streams). The change handler
  // is called, on the caller's thread, only when monitors were known before
  // and are different now.
  void replace(std::vector<Monitor> monitors);

 private:
  explicit Displays(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}
  void store(std::vector<Monitor> monitors);

  std::shared_ptr<Bus> bus_;
  std::uint64_t subscription_ = 0;
  mutable std::mutex mutex_;
  std::mutex handlerMutex_;  // held while the change handler runs
  std::vector<Monitor> monitors_;
  std::function<void()> onChange_;
};

}  // namespace corvane::platform::wayland
