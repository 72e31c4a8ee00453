// The advanced modes of a channel (local input blocking and privacy
// overlays) and their single teardown.

#include <algorithm>
#include <set>
#include <utility>

#include "agent/capture/await_platform.hpp"
#include "agent/capture/capture.hpp"
#include "agent/input/members.hpp"
#include "agent/safety/overlay.hpp"

namespace corvane {

void Capture::emitAdvancedResult(const std::string& id, bool ok) {
  emit(Packet{{"type", "advancedResult"}, {"id", id}, {"ok", ok}});
}

void Capture::answerWaitingAdvanced() {
  // Each gets its one answer now: once the channel has reported its end
  // nothing more of it is written (and in single-capture mode the process
  // may end before the wait does).
  auto waiting = std::exchange(advancedWaiting_, {});
  for (const auto& [serial, id] : waiting) emitAdvancedResult(id, false);
}

void Capture::closePrivacyWindows() {
  // Taken out first: closing a window must not find it still listed.
  auto windows = std::move(privacyWindows);
  privacyWindows.clear();
  for (auto& window : windows) {
    window->orderOut();
    window->close();
  }
}

void Capture::clearAdvanced() {
  (void)setBlockLocalInput(false);
  removeEscapeTap();
  closePrivacyWindows();
}

asio::awaitable<bool> Capture::privacyOn() {
  AgentContext& services = agent();
  // Already on: no second set of windows and no new filter.
  if (!privacyWindows.empty()) co_return true;
  if (!ensureEscapeTap()) co_return false;

  // Screens that could not be read are not "no screens": privacy that
  // covers nothing must not answer ok.
  const auto screens = services.desktop.screens();
  if (!screens) co_return false;
  for (const platform::Screen& screen : *screens) {
    auto window = services.desktop.createOverlayWindow(overlayWindowFor(screen));
    // A screen left uncovered is not privacy; the failure path removes the rest.
    if (!window) co_return false;
    window->orderFrontRegardless();
    privacyWindows.push_back(std::move(window));
  }

  const std::uint64_t tornDown = advancedTornDown_;
  auto answer = co_await awaitShareableContent(services.screenCapture, false, false);
  if (answer.failure || advancedTornDown_ != tornDown) co_return false;

  // Read again: other commands may have changed the overlays while we waited.
  std::set<std::uint32_t> numbers;
  for (const auto& window : privacyWindows) numbers.insert(window->windowNumber());
  std::vector<platform::Window> taken;
  std::set<std::uint32_t> found;
  for (const platform::Window& window : answer.content.windows) {
    if (numbers.contains(window.id)) {
      taken.push_back(window);
      found.insert(window.id);
    }
  }
  // Every overlay must be left out of the picture, or none may stay on screen.
  // Counted by distinct number, so a window listed twice cannot stand in for
  // one that is missing.
  if (found.size() != numbers.size() || numbers.size() != privacyWindows.size()) co_return false;

  if (capture) {
    // The filter names the display the stream shows. When that display has
    // left the catalogue (unplugged; its stream fails by itself), the one now
    // at its index is another, and a filter for it would switch the stream
    // there: privacy fails instead.
    if (!streamedDisplay_ || displayIndex < 0 || displayIndex >= static_cast<std::int64_t>(displays.size()) ||
        displays[static_cast<std::size_t>(displayIndex)].id != streamedDisplay_->id) {
      co_return false;
    }
    platform::ContentFilter filter{displays[static_cast<std::size_t>(displayIndex)], std::move(taken)};
    auto failure = co_await awaitUpdateContentFilter(capture, std::move(filter));
    if (failure || advancedTornDown_ != tornDown) co_return false;
  }
  co_return true;
}

asio::awaitable<void> Capture::advanced(Packet command) {
  auto self = shared_from_this();
  const std::string id(stringMember(command, "id").value_or(""));

  bool ok = false;
  if (capture && controlAllowed) {
    const bool enabled = boolMember(command, "enabled").value_or(false);
    const auto action = stringMember(command, "action");
    if (action == "inputBlock") {
      ok = enabled ? ensureEscapeTap() && setBlockLocalInput(true) : setBlockLocalInput(false);
    } else if (action == "privacy") {
      if (enabled) {
        const std::uint64_t serial = ++advancedSerial_;
        advancedWaiting_.emplace(serial, id);
        ok = co_await privacyOn();
        // Answered already: the channel stopped meanwhile, and its stop
        // has cleared everything this command may have left.
        if (advancedWaiting_.erase(serial) == 0) co_return;
      } else {
        closePrivacyWindows();
        ok = true;
      }
    }
  }

  if (!ok) {
    // Safety first: a failed command leaves no tap, no block and no overlay.
    ++advancedTornDown_;
    clearAdvanced();
    emitAdvancedResult(id, false);
    co_return;
  }
  if (!blockLocalInput && privacyWindows.empty()) clearAdvanced();
  emitAdvancedResult(id, true);
}

}  // namespace corvane
