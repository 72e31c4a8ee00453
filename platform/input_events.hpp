#pragma once
// The input-event service: synthetic keyboard, pointer and wheel events posted
// like hardware input, and the event tap that sees local input first.
// Accessibility trust lives in platform/permissions.hpp.

#include <memory>

#include <asio/io_context.hpp>

namespace corvane::platform {

// An installed event tap. Removing it for good is the owner's job (the
// channel's advanced-mode teardown); destroying it only releases it.
class EventTap {
 public:
  virtual ~EventTap() = default;
};

// The tap's source on the main loop; while it is attached the tap's callback
// runs there.
class RunLoopSource {
 public:
  virtual ~RunLoopSource() = default;
};

class InputEvents {
 public:
  virtual ~InputEvents() = default;
};

// The input events of the desktop this binary was built for; `main` is the
// agent's main loop, where the tap's callback runs.
std::unique_ptr<InputEvents> makeSystemInputEvents(asio::io_context& main);

}  // namespace corvane::platform
