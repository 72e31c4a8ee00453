// A session start: permission, session switches, the display catalogue and
// the first display's stream.

#include "agent/capture/await_platform.hpp"
#include "agent/capture/capture.hpp"
#include "agent/capture/display_catalogue.hpp"

namespace corvane {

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
    endSwitching();
    co_return;
  }

  displays = sortedCatalogue(std::move(answer.content.displays));
  if (displays.empty()) {
    captureError({kAgentErrorDomain, 3, "No display available"});
    endSwitching();
    co_return;
  }

  emit(monitorsPacket(displays));

  if (auto failure = co_await beginDisplay(0)) captureError(*failure);
  endSwitching();
}

}  // namespace corvane
