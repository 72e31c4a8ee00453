// The escape hot-key tap, local input blocking and the release of held
// remote input.

#include <asio/post.hpp>

#include "agent/capture/capture.hpp"
#include "agent/input/remote_input.hpp"
#include "agent/safety/tap_rules.hpp"

namespace corvane {

bool Capture::ensureEscapeTap() {
  AgentContext& services = agent();
  // Asked even while a tap exists: once trust is withdrawn the tap can no
  // longer be counted on, so no mode may be switched on over it.
  if (!services.permissions.accessibilityTrusted(false)) return false;
  if (inputTap) return true;

  // The tap must not keep the channel alive: the channel removes its tap in
  // clearAdvanced() before it can go, and the callback holds the channel only
  // while it runs.
  auto tap = services.inputEvents.createEventTap(
      kEscapeTapMask, [weak = weak_from_this()](platform::EventType type, const platform::InputEvent& event) {
        auto self = weak.lock();
        return self ? self->tapEvent(type, event) : platform::TapVerdict::Pass;
      });
  if (!tap) return false;
  inputTap = std::move(tap);
  inputSource = services.inputEvents.addToMainLoop(*inputTap);
  inputTap->enable(true);
  return true;
}

bool Capture::setBlockLocalInput(bool block) {
  if (block && !inputTap) {
    blockLocalInput = false;
    return false;
  }
  const bool applied = !inputTap || inputTap->setSwallowLocalInput(block);
  blockLocalInput = block && applied;
  return applied;
}

platform::TapVerdict Capture::tapEvent(platform::EventType type, const platform::InputEvent& event) {
  switch (decideTapEvent(type, event, blockLocalInput, remoteEventTag)) {
    case TapDecision::Pass: return platform::TapVerdict::Pass;
    case TapDecision::Swallow: return platform::TapVerdict::Swallow;
    case TapDecision::HotKey:
      // Local input works again from the very next event; the teardown itself
      // must not run inside the tap's own callback.
      (void)setBlockLocalInput(false);
      stopLocally("error");
      return platform::TapVerdict::Swallow;
    case TapDecision::TapDisabled:
      (void)setBlockLocalInput(false);
      stopLocally("warning");
      return platform::TapVerdict::Pass;
  }
  return platform::TapVerdict::Pass;
}

void Capture::stopLocally(const char* packetType) {
  asio::post(agent().main, [self = shared_from_this(), packetType] {
    ++self->advancedTornDown_;
    self->clearAdvanced();
    self->emit(Packet{{"type", packetType}, {"message", "Stopped locally"}});
  });
}

void Capture::removeEscapeTap() {
  if (inputTap) {
    inputTap->enable(false);
    inputTap->invalidate();
  }
  if (inputSource) inputSource->removeFromMainLoop();
  inputSource.reset();
  inputTap.reset();
}

void Capture::releaseInput() {
  platform::InputEvents& events = agent().inputEvents;
  // Keys first, so no button comes up under a still-held modifier. No flags:
  // nothing is meant to be held any more.
  for (std::uint16_t code : heldKeys) postRemote(events, events.createKeyboardEvent(code, false));
  heldKeys.clear();
  for (int button : heldButtons)
    postRemote(events, events.createMouseEvent(buttonUpType(button), point, mouseButtonOf(button)));
  heldButtons.clear();
  // What was left of a wheel notch belongs to the input that just ended.
  wheelNotches.reset();
  // A lock the remote side toggled goes back with the rest of its input.
  events.restoreAfterRemoteInput();
}

}  // namespace corvane
