#include "agent/safety/tap_rules.hpp"

namespace corvane {

bool isEscapeHotKey(platform::EventType type, const platform::InputEvent& event) {
  namespace f = platform::event_flags;
  return type == platform::EventType::KeyDown && event.keyCode == kEscapeKeyCode && (event.flags & f::kShift) &&
         (event.flags & (f::kControl | f::kCommand));
}

TapDecision decideTapEvent(platform::EventType type, const platform::InputEvent& event, bool blockLocalInput,
                           std::int64_t ownTag) {
  if (type == platform::EventType::TapDisabledByTimeout || type == platform::EventType::TapDisabledByUserInput)
    return TapDecision::TapDisabled;
  if (event.userData == ownTag) return TapDecision::Pass;
  if (isEscapeHotKey(type, event)) return TapDecision::HotKey;
  return blockLocalInput ? TapDecision::Swallow : TapDecision::Pass;
}

}  // namespace corvane
