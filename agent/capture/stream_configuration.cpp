#include "agent/capture/stream_configuration.hpp"

#include <algorithm>

namespace corvane {

platform::StreamConfiguration streamConfigurationFor(const platform::Display& display, Preset preset,
                                                     std::string_view cursorMode, bool audioAllowed) {
  const PresetNumbers numbers = presetNumbers(preset);
  const double width = static_cast<double>(display.width);
  const double height = static_cast<double>(display.height);
  // A display that reports no width cannot be scaled; it keeps its size.
  const double scale = width > 0 ? std::min(static_cast<double>(numbers.largestWidth) / width, 1.0) : 1.0;

  platform::StreamConfiguration configuration;
  configuration.width = static_cast<std::int64_t>(width * scale);
  configuration.height = static_cast<std::int64_t>(height * scale);
  configuration.minimumFrameInterval = platform::FrameInterval{1, numbers.framesPerSecond};
  configuration.queueDepth = 3;
  // Full-range 4:2:0 planes at the stream size: the backend converts and
  // scales once, only where the screen changed, and the encoder takes the
  // planes as they are. The frame is the same baseline JPEG either way.
  configuration.pixelFormat = platform::kPixelFormat420PlanarFullRange;
  configuration.showsCursor = cursorMode != "hide";
  configuration.capturesAudio = audioAllowed;
  configuration.sampleRate = 48000;
  configuration.channelCount = 2;
  configuration.excludesCurrentProcessAudio = true;
  return configuration;
}

}  // namespace corvane
