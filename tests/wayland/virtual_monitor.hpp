#pragma once
// A second monitor for the compositor the test started: a screen cast of a
// virtual monitor, as a remote-desktop service makes one for a headless
// session. Mutter adds the monitor once the cast's stream is consumed and
// removes it when the cast ends (with this object).

#include "platform/wayland/bus_wayland.hpp"
#include "platform/wayland/pipewire_wayland.hpp"

#include <memory>
#include <string>

namespace corvane::testing {

class VirtualMonitor {
 public:
  VirtualMonitor();
  ~VirtualMonitor();
  VirtualMonitor(const VirtualMonitor&) = delete;
  VirtualMonitor& operator=(const VirtualMonitor&) = delete;

  // Empty when the monitor is being made; otherwise what failed.
  const std::string& problem() const { return problem_; }

 private:
  std::shared_ptr<platform::wayland::Bus> bus_;
  std::string session_;
  std::unique_ptr<platform::wayland::PipeWireReceiver> consumer_;
  std::string problem_;
};

}  // namespace corvane::testing
