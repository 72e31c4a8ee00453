#pragma once
// The configuration a display stream is built with, from the display, the
// channel's preset, cursor mode and audio switch.

#include <string_view>

#include "agent/capture/preset.hpp"
#include "platform/screen_capture.hpp"

namespace corvane {

// The picture is scaled down to the preset's largest width, never enlarged,
// and truncated to whole pixels.
platform::StreamConfiguration streamConfigurationFor(const platform::Display& display, Preset preset,
                                                     std::string_view cursorMode, bool audioAllowed);

}  // namespace corvane
