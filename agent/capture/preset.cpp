#include "agent/capture/preset.hpp"

namespace corvane {

Preset presetNamed(std::string_view name) {
  if (name == "quality") return Preset::quality;
  if (name == "performance") return Preset::performance;
  return Preset::balanced;
}

PresetNumbers presetNumbers(Preset preset) {
  switch (preset) {
    case Preset::quality:
      return {2560, 30, 0.9};
    case Preset::performance:
      return {960, 12, 0.55};
    case Preset::balanced:
      break;
  }
  return {1600, 20, 0.72};
}

}  // namespace corvane
