#pragma once
// The desktop around the stream: screens and their changes, and the overlay
// windows the agent shows on them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "platform/screen_capture.hpp"  // Point, Rect

namespace corvane::platform {

// A local screen. `frame` covers the whole screen, menu bar or panels
// included, in global display points (origin top left of the main display).
struct Screen {
  Rect frame;
  friend bool operator==(const Screen&, const Screen&) = default;
};

struct Colour {
  double red = 0, green = 0, blue = 0, alpha = 1;
  static constexpr Colour black() { return {0, 0, 0, 1}; }
  static constexpr Colour white() { return {1, 1, 1, 1}; }
  friend bool operator==(const Colour&, const Colour&) = default;
};

enum class TextAlignment { Left, Centre, Right };

// A non-editable text line in the window's default label font.
struct OverlayLabel {
  std::string text;
  Colour textColour = Colour::black();
  TextAlignment alignment = TextAlignment::Left;
  // In the window's content coordinates: origin at the bottom left, y up.
  Rect frame;
  friend bool operator==(const OverlayLabel&, const OverlayLabel&) = default;
};

inline constexpr std::int64_t kBackingBuffered = 2;
inline constexpr std::int64_t kScreenSaverWindowLevel = 1000;
inline constexpr std::uint64_t kCollectionCanJoinAllSpaces = 1;
inline constexpr std::uint64_t kCollectionFullScreenAuxiliary = 256;

// Everything an overlay window is made with. A backend honours each property
// in its own terms: `level` 1000 means above every normal and full-screen
// window; `collectionBehavior` bit 1 on every virtual desktop, bit 256 beside
// full-screen windows; `ignoresMouseEvents` lets clicks through to the windows
// below.
struct OverlayWindowRequest {
  Rect contentRect;  // global display points, like Screen::frame
  std::uint64_t styleMask = 0;  // 0: borderless
  std::int64_t backing = kBackingBuffered;
  bool defer = false;
  // The owner's reference is the only one; closing does not free the window.
  bool releasedWhenClosed = false;
  Colour background = Colour::black();
  std::int64_t level = 0;
  std::uint64_t collectionBehavior = 0;
  bool ignoresMouseEvents = false;
  OverlayLabel label;
  friend bool operator==(const OverlayWindowRequest&, const OverlayWindowRequest&) = default;
};

// One window of the on-screen window list. A member the window system left
// out, or gave in a form that cannot be read, is none.
struct WindowListEntry {
  std::optional<std::int64_t> ownerProcess;
  std::optional<std::int64_t> layer;
  std::optional<Rect> bounds;
  friend bool operator==(const WindowListEntry&, const WindowListEntry&) = default;
};

// A window the agent shows on a local screen. Main thread only.
class OverlayWindow {
 public:
  virtual ~OverlayWindow() = default;
  // Identifies the window system-wide, as the shareable content lists it.
  virtual std::uint32_t windowNumber() const = 0;
  // Shows the window in front of everything at its level, without making it
  // the key window and without activating the agent.
  virtual void orderFrontRegardless() = 0;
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

  // The local screens, main screen first, as the desktop lists them now;
  // nothing when the desktop could not say (its server did not answer in
  // time), which is not the same as no screens. Main thread.
  virtual std::optional<std::vector<Screen>> screens() = 0;
  // A new overlay window made as `request` says, not yet shown; the caller
  // owns it. Null when the desktop cannot make one. Main thread.
  virtual std::unique_ptr<OverlayWindow> createOverlayWindow(const OverlayWindowRequest& request) = 0;

  // ---- pointer, frontmost application, window list ----
  // Any thread: the frames queue asks for all three with every frame, the
  // cursor poll for the pointer every 100 ms.

  // Called on the main loop whenever what pointerLocation() answers may have
  // changed, by a desktop that learns of pointer moves itself; the poll can
  // then rest while nothing else is pending.
  using PointerChangeHandler = std::function<void()>;
  // A token for unsubscribePointerChanges, or none when this desktop cannot
  // tell when the pointer moves (its pointer is polled). Main thread.
  virtual std::optional<std::uint64_t> subscribePointerChanges(PointerChangeHandler /*handler*/) {
    return std::nullopt;
  }
  virtual void unsubscribePointerChanges(std::uint64_t /*token*/) {}

  // The pointer's location in global display points, or none when it cannot
  // be read.
  virtual std::optional<Point> pointerLocation() = 0;
  // The process identifier of the frontmost application, or none.
  virtual std::optional<std::int64_t> frontmostApplication() = 0;
  // The windows on screen, desktop elements left out, front to back; none
  // when the window system gives no list.
  virtual std::optional<std::vector<WindowListEntry>> onScreenWindows() = 0;
};

// The desktop this binary was built for; `main` is the agent's main loop.
std::unique_ptr<Desktop> makeSystemDesktop(asio::io_context& main);

}  // namespace corvane::platform
