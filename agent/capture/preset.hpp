#pragma once
// Picture-quality presets: the size, frame rate and JPEG quality a preset
// name stands for, and the field that carries the channel's preset from the
// main thread to its frames queue.

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace corvane {

enum class Preset : std::uint8_t { quality, balanced, performance };

struct PresetNumbers {
  std::int64_t largestWidth;
  std::int32_t framesPerSecond;
  double jpegQuality;
};

// Any name but "quality" and "performance" gets the balanced numbers.
Preset presetNamed(std::string_view name);
PresetNumbers presetNumbers(Preset preset);

// The preset name as the dispatcher writes it. Assigning and reading the name
// belong to the main thread; preset() may be read from any thread, so a frame
// encoded on the frames queue uses the value written last.
class PresetName {
 public:
  explicit PresetName(std::string_view name) : name_(name), preset_(presetNamed(name)) {}
  PresetName(const PresetName&) = delete;
  PresetName& operator=(const PresetName&) = delete;

  PresetName& operator=(std::string_view name) {
    name_ = name;
    preset_.store(presetNamed(name), std::memory_order_release);
    return *this;
  }
  const std::string& value() const { return name_; }
  operator const std::string&() const { return name_; }  // NOLINT: reads like the string it is
  Preset preset() const { return preset_.load(std::memory_order_acquire); }

  friend bool operator==(const PresetName& field, std::string_view name) { return field.name_ == name; }
  friend std::ostream& operator<<(std::ostream& out, const PresetName& field) { return out << field.name_; }

 private:
  std::string name_;
  std::atomic<Preset> preset_;
};

}  // namespace corvane
