// Stand-in until computer-audio packets land.

#include "agent/capture/capture.hpp"

namespace corvane {

void Capture::emitAudio(const platform::SampleBuffer&) {}

}  // namespace corvane
