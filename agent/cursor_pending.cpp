// Stand-ins until the cursor and window-focus reports land.

#include "agent/capture/capture.hpp"

namespace corvane {

void Capture::refreshCursor() {}

void Capture::emitCursor() { emitWindowFocus(); }

void Capture::emitWindowFocus() {}

}  // namespace corvane
