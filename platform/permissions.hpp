#pragma once
// The two permissions the agent depends on: recording the screen, and posting
// events / watching local input (accessibility trust).

#include <chrono>
#include <memory>

namespace corvane::platform {

class Permissions {
 public:
  virtual ~Permissions() = default;
  // True while the screen may be recorded. Never asks the user. Any thread.
  virtual bool screenRecordingAllowed() = 0;
  // True while the agent may post events and watch local input. With `prompt`
  // the system may ask the user (the answer is still the current state).
  // Any thread; trust can be withdrawn at any moment, so callers ask each time.
  virtual bool accessibilityTrusted(bool prompt) = 0;
};

// The short wait of the agent's main loop, which must stay free to act on
// input and heartbeats.
inline constexpr std::chrono::milliseconds kMainLoopPermissionWait{200};

// The permissions of the desktop this binary was built for. No answer waits
// longer than `longestWait` for the system; one that does not come in time
// is a refusal.
std::unique_ptr<Permissions> makeSystemPermissions(
    std::chrono::milliseconds longestWait = kMainLoopPermissionWait);

}  // namespace corvane::platform
