// A session start: permission, session switches, the display catalogue and
// the first display's stream.

#include <algorithm>

#include "agent/capture/await_platform.hpp"
#include "agent/capture/capture.hpp"

namespace corvane {
namespace {

// "Display 1 · 1512×982": a middle dot between spaces, a bare multiplication sign.
std::string displayName(const platform::Display& display) {
  return "Display " + std::to_string(display.id) + " \u00B7 " + std::to_string(display.width) + "\u00D7" +
         std::to_string(display.height);
}

Packet monitorsPacket(const std::vector<platform::Display>& displays) {
  Packet entries = Packet::array();
  for (const auto& display : displays) {
    entries.push_back(
        {{"id", display.id}, {"name", displayName(display)}, {"width", display.width}, {"height", display.height}});
  }
  return Packet{{"type", "monitors"}, {"monitors", std::move(entries)}};
}

}  // namespace

asio::awaitable<void> Capture::start(bool control, bool audio) {
  auto self = shared_from_this();
  if (capture) co_return;    // already streaming
  if (switching) co_return;  // another set-up is under way
  switching = true;

  if (control && !context_.permissions.accessibilityTrusted(true)) {
    captureError({kAgentErrorDomain, 2,
                  "Allow Accessibility for Corvane before requesting a control session. View-only sessions do not "
                  "require it."});
    switching = false;
    co_return;
  }
  controlAllowed = control;
  audioAllowed = audio;
  audioWarningEmitted = false;

  auto answer = co_await awaitShareableContent(context_.screenCapture, false, true);
  if (answer.failure) {
    captureError(*answer.failure);
    switching = false;
    co_return;
  }

  auto sorted = std::move(answer.content.displays);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const platform::Display& a, const platform::Display& b) { return a.id < b.id; });
  displays = std::move(sorted);
  if (displays.empty()) {
    captureError({kAgentErrorDomain, 3, "No display available"});
    switching = false;
    co_return;
  }

  emit(monitorsPacket(displays));

  if (auto failure = co_await beginDisplay(0)) captureError(*failure);
  switching = false;
}

}  // namespace corvane
