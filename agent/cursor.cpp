// The channel's cursor poll and the reports that follow every frame.

#include "agent/cursor.hpp"

#include <asio/post.hpp>

#include "agent/capture/capture.hpp"

namespace corvane {

void Capture::refreshCursor() {
  // No update while a set-up replaces the stream, nor for a channel on its
  // way out: its stream is about to go and a failure would only warn about it.
  if (!capture || !streamConfiguration || switching || stopping) return;
  const std::uint64_t now = context_.clock.nowNanoseconds();

  // Only positions seen by polls count: a pointer that went away and came
  // back to the same spot between two polls has not moved.
  if (const auto location = context_.desktop.pointerLocation()) {
    if (!previousCursor || previousCursor->x != location->x || previousCursor->y != location->y) {
      cursorMovedAt = now;
      previousCursor = location;
    }
  }

  const bool wanted = cursorWanted(cursorMode, now, cursorMovedAt);
  if (updatingCursor || now < cursorRetryAt || streamConfiguration->showsCursor == wanted) return;

  updatingCursor = true;
  streamConfiguration->showsCursor = wanted;
  std::weak_ptr<platform::Stream> stream = capture;
  capture->updateConfiguration(
      *streamConfiguration, [weak = weak_from_this(), stream, wanted](std::optional<platform::Failure> failure) {
        // Any thread: only hop to the main loop, where the fields live.
        auto self = weak.lock();
        if (!self) return;
        asio::post(self->context_.main, [self, stream, wanted, failed = failure.has_value()] {
          self->cursorUpdateFinished(stream, wanted, failed);
        });
      });
}

bool Capture::cursorSettled() const {
  if (stopping) return true;  // nothing it would do matters any more
  if (!capture || !streamConfiguration || switching || updatingCursor) return false;
  const bool wanted = cursorWanted(cursorMode, context_.clock.nowNanoseconds(), cursorMovedAt);
  if (streamConfiguration->showsCursor != wanted) return false;
  // A shown cursor in "movement" hides by time alone.
  return !(cursorMode == "movement" && wanted);
}

void Capture::cursorUpdateFinished(const std::weak_ptr<platform::Stream>& stream, bool wanted, bool failed) {
  updatingCursor = false;
  const auto updated = stream.lock();
  if (!failed || !capture || capture != updated) return;  // a replaced stream's failure says nothing
  cursorRetryAt = context_.clock.nowNanoseconds() + kCursorRetryNanoseconds;
  // The stream still draws what it drew before; the next poll after the
  // hold-off sees the difference and tries again.
  if (streamConfiguration) streamConfiguration->showsCursor = !wanted;
  emit(Packet{{"type", "warning"}, {"message", kCursorUpdateWarning}});
}

void Capture::appendWindowFocus(std::string& lines) {
  // Frames queue: only the thread-safe views of the stream and the rectangle.
  if (currentStream_.load(std::memory_order_acquire) == nullptr) return;
  const platform::Rect display = frameBounds();
  if (!(display.width > 0 && display.height > 0)) return;
  const auto frontmost = context_.desktop.frontmostApplication();
  if (!frontmost) return;
  const auto windows = context_.desktop.onScreenWindows();
  if (!windows) return;
  if (auto packet = windowFocusReport(display, *frontmost, *windows)) appendTagged(std::move(*packet), lines);
}

void Capture::appendCursor(std::string& lines, const std::optional<platform::Point>& seen) {
  if (currentStream_.load(std::memory_order_acquire) == nullptr) return;
  const platform::Rect display = frameBounds();
  if (!(display.width > 0 && display.height > 0)) return;
  const auto location = seen ? seen : context_.desktop.pointerLocation();
  if (!location) return;
  if (auto packet = cursorReport(display, *location)) appendTagged(std::move(*packet), lines);
}

void Capture::emitWindowFocus() {
  reportLines_.clear();
  appendWindowFocus(reportLines_);
  emitStreamLines(currentStream_.load(std::memory_order_acquire), reportLines_, /*audio=*/false);
}

void Capture::emitCursor() {
  reportLines_.clear();
  appendWindowFocus(reportLines_);
  appendCursor(reportLines_);
  emitStreamLines(currentStream_.load(std::memory_order_acquire), reportLines_, /*audio=*/false);
}

}  // namespace corvane
