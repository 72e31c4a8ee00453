// Screens that change under a running session. A display whose resolution
// changed keeps its identifier, so nothing else would ever notice: the stream
// would go on at the old size and remote pointer positions would land inside
// the old rectangle. The catalogue is read again, the host is told of a new
// one, a streamed display of another size gets a stream built for that size,
// and a display that only moved gets its new rectangle.

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "agent/capture/await_platform.hpp"
#include "agent/capture/capture.hpp"
#include "agent/capture/display_catalogue.hpp"

namespace corvane {

asio::awaitable<void> Capture::displaysChanged() {
  auto self = shared_from_this();
  if (stopping) co_return;
  if (switching) {
    // The set-up under way may have read the old catalogue; look again once
    // it is over rather than lose the change. A recovery holds no stream
    // while it waits, but it is such a set-up all the same.
    displaysChangedPending_ = true;
    co_return;
  }
  // An idle channel reads the catalogue afresh when its session starts.
  if (!capture) co_return;
  switching = true;
  const auto streamed = capture;
  auto answer = co_await awaitShareableContent(context_.screenCapture, false, true);
  if (capture != streamed) {
    // A recovery took the stream over (and holds `switching` now) or the
    // channel is being torn down; the recovery looks again when it is done.
    if (!stopping) displaysChangedPending_ = true;
    co_return;
  }
  // A failed answer leaves everything as it is: a stream that lost its
  // display or its server reports that itself.
  if (!answer.failure && !stopping) co_await followDisplays(sortedCatalogue(std::move(answer.content.displays)));
  endSwitching();
}

asio::awaitable<void> Capture::followDisplays(std::vector<platform::Display> catalogue) {
  // A list that is empty for a moment (a monitor being redefined) is no
  // catalogue to offer; the stream of a display that is really gone fails.
  if (catalogue.empty()) co_return;
  // The display streamed, searched for by identifier: the index of a display
  // that went away names another one in the new list (or none), and one that
  // was missing for a moment is found again.
  std::optional<platform::Display> shown = streamedDisplay_;
  if (catalogue != displays) {
    displays = std::move(catalogue);
    emit(monitorsPacket(displays));
  }
  if (!shown) co_return;
  const auto found = std::find_if(displays.begin(), displays.end(),
                                  [&](const platform::Display& display) { return display.id == shown->id; });
  // Gone: its stream fails by itself. The index stays, so that the host's
  // next choice (a preset, say) streams what is listed there now, as it
  // brings the picture back after a restarted server; a privacy filter looks
  // for the streamed display itself.
  if (found == displays.end()) co_return;
  const auto index = static_cast<std::int64_t>(found - displays.begin());

  if (found->width != shown->width || found->height != shown->height) {
    // The preset's size rule applies to the new size.
    if (auto failure = co_await beginDisplay(index)) captureError(*failure);
    co_return;
  }
  // Same size: the stream follows its display by itself; the index and the
  // rectangle that positions are mapped through follow here.
  displayIndex = index;
  streamedDisplay_ = *found;
  const platform::Rect rect = context_.screenCapture.displayBounds(found->id);
  if (rect != bounds) setBounds(rect);
}

void Capture::endSwitching() {
  if (recoveriesUnderWay_ > 0) return;
  switching = false;
  if (context_.setUpEnded) context_.setUpEnded();
  if (!displaysChangedPending_) return;
  displaysChangedPending_ = false;
  asio::co_spawn(
      context_.main, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->displaysChanged(); },
      asio::detached);
}

}  // namespace corvane
