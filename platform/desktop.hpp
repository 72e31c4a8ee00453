#pragma once
// The desktop around the stream: screens and their changes, and the overlay
// windows the agent shows on them.

#include <cstdint>
#include <functional>
#include <memory>

#include <asio/io_context.hpp>

namespace corvane::platform {

// A window the agent shows on a local screen. Main thread only.
class OverlayWindow {
 public:
  virtual ~OverlayWindow() = default;
  // Identifies the window system-wide, as the shareable content lists it.
  virtual std::uint32_t windowNumber() const = 0;
  // Takes the window off the screen; it can be shown again.
  virtual void orderOut() = 0;
  // Closes the window for good.
  virtual void close() = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Called on the main loop whenever the display configuration changed
  // (a screen added, removed, moved or resized).
  using ScreenChangeHandler = std::function<void()>;
  // Returns a token for unsubscribeScreenChanges. Main thread.
  virtual std::uint64_t subscribeScreenChanges(ScreenChangeHandler handler) = 0;
  virtual void unsubscribeScreenChanges(std::uint64_t token) = 0;
};

// The desktop this binary was built for; `main` is the agent's main loop.
std::unique_ptr<Desktop> makeSystemDesktop(asio::io_context& main);

}  // namespace corvane::platform
