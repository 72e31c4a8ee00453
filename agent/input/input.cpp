// Remote keyboard, wheel and pointer input of a channel.

#include <variant>

#include "agent/capture/capture.hpp"
#include "agent/input/remote_input.hpp"

namespace corvane {

void postRemote(platform::InputEvents& events, std::optional<platform::InputEvent> event) {
  if (!event) return;
  event->userData = remoteEventTag;
  events.post(*event);
}

std::uint64_t Capture::flags() const { return modifierFlags(heldKeys); }

void Capture::input(const Packet& command) {
  AgentContext& services = agent();
  // Trust is asked for every command: the user may withdraw it mid-session.
  if (!capture || !controlAllowed || !services.permissions.accessibilityTrusted(false)) return;

  platform::InputEvents& events = services.inputEvents;
  std::optional<platform::InputEvent> event;
  InputCommand parsed = readInputCommand(command, keys);

  if (const auto* key = std::get_if<KeyCommand>(&parsed)) {
    if (key->down) {
      heldKeys.insert(key->code);
    } else {
      heldKeys.erase(key->code);
    }
    event = events.createKeyboardEvent(key->code, key->down);
  } else if (const auto* wheel = std::get_if<WheelCommand>(&parsed)) {
    // Scrolling carries no modifiers: a held Command must not turn it into zoom.
    const std::int32_t notchPixels = events.pixelsPerWheelNotch();
    if (notchPixels <= 0) {
      postRemote(events, events.createScrollWheelEvent(platform::ScrollUnits::Pixel, -wheel->delta));
      return;
    }
    if (const std::int32_t notches = wheelNotches.add(-wheel->delta, notchPixels); notches != 0)
      postRemote(events, events.createScrollWheelEvent(platform::ScrollUnits::Line, notches));
    return;
  } else if (const auto* pointer = std::get_if<PointerCommand>(&parsed)) {
    point = mapPointer(pointer->x, pointer->y, bounds.x, bounds.y, bounds.width, bounds.height);
    if (pointer->action == PointerAction::Down) heldButtons.insert(pointer->button);
    if (pointer->action == PointerAction::Up) heldButtons.erase(pointer->button);
    event = events.createMouseEvent(pointerEventType(pointer->action, pointer->button, heldButtons), point,
                                    mouseButtonOf(pointer->button));
  } else {
    return;
  }

  if (!event) return;
  // After the held-key update, so a modifier's own down carries its flag and
  // its up no longer does.
  event->flags = flags();
  postRemote(events, std::move(event));
}

}  // namespace corvane
