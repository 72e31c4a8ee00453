#include "agent/capture/display_catalogue.hpp"

#include <algorithm>
#include <string>

namespace corvane {
namespace {

// "Display 1 · 1512×982": a middle dot between spaces, a bare multiplication sign.
std::string displayName(const platform::Display& display) {
  return "Display " + std::to_string(display.id) + " \u00B7 " + std::to_string(display.width) + "\u00D7" +
         std::to_string(display.height);
}

}  // namespace

std::vector<platform::Display> sortedCatalogue(std::vector<platform::Display> displays) {
  std::stable_sort(displays.begin(), displays.end(),
                   [](const platform::Display& a, const platform::Display& b) { return a.id < b.id; });
  return displays;
}

Packet monitorsPacket(const std::vector<platform::Display>& displays) {
  Packet entries = Packet::array();
  for (const auto& display : displays) {
    entries.push_back(
        {{"id", display.id}, {"name", displayName(display)}, {"width", display.width}, {"height", display.height}});
  }
  return Packet{{"type", "monitors"}, {"monitors", std::move(entries)}};
}

}  // namespace corvane
