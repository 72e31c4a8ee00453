// Stand-ins until the escape tap, input blocking and advanced commands land.

#include "agent/capture/capture.hpp"

namespace corvane {

void Capture::ensureEscapeTap() {}

void Capture::releaseInput() {
  heldKeys.clear();
  heldButtons.clear();
}

asio::awaitable<void> Capture::advanced(Packet command) {
  auto self = shared_from_this();
  std::string id = command.contains("id") && command["id"].is_string() ? command["id"].get<std::string>() : "";
  emit(Packet{{"type", "advancedResult"}, {"id", id}, {"ok", false}});
  co_return;
}

void Capture::clearAdvanced() {
  blockLocalInput = false;
  for (auto& window : privacyWindows) {
    if (!window) continue;
    window->orderOut();
    window->close();
  }
  privacyWindows.clear();
  inputSource.reset();
  inputTap.reset();
}

}  // namespace corvane
