// The desktop on X: screen changes are RandR notifications on the root
// window, served by the main loop, and a look at the monitor list once a
// second: monitors made or removed with `xrandr --setmonitor` change no mode,
// and servers send no notification for them. The pointer, the application in
// front and the window list come from desktop_queries_x11; overlay windows
// from overlay_x11, on the same main-loop connection, which also brings them
// the stacking changes they watch.

#include "platform/desktop.hpp"
#include "platform/linux/backends_linux.hpp"

#include "platform/x11/desktop_queries_x11.hpp"
#include "platform/x11/event_pump_x11.hpp"
#include "platform/x11/monitors_x11.hpp"
#include "platform/x11/overlay_x11.hpp"

#include <xcb/randr.h>

#include <asio/steady_timer.hpp>

#include <map>
#include <thread>
#include <tuple>
#include <vector>

namespace corvane::platform {

namespace {

class X11Desktop final : public Desktop {
 public:
  explicit X11Desktop(asio::io_context& main)
      : pump_(main, [this](const xcb_generic_event_t& e) { onEvent(e); }),
        poll_(main),
        overlays_(std::make_shared<x11::OverlayStack>(pump_.conn())) {
    x11::Connection& conn = pump_.conn();
    if (conn.hasExtension(&xcb_randr_id, &randrEvent_)) {
      x11::negotiateRandr(conn);
      xcb_randr_select_input(conn.get(), conn.root(),
                             XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                 XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
      conn.flush();
      randr_ = true;
    }
    layout_ = currentLayout();
  }

  std::uint64_t subscribeScreenChanges(ScreenChangeHandler handler) override {
    handlers_.emplace(++lastToken_, std::move(handler));
    if (handlers_.size() == 1) {
      layout_ = currentLayout();
      armPoll();
    }
    return lastToken_;
  }
  void unsubscribeScreenChanges(std::uint64_t token) override {
    handlers_.erase(token);
    if (handlers_.empty()) poll_.cancel();
  }

  std::optional<std::vector<Screen>> screens() override {
    auto monitors = queries_.monitors(onMainLoop());
    if (!monitors) return std::nullopt;
    std::vector<Screen> screens;
    for (const x11::Monitor& m : *monitors) {
      screens.push_back({Rect{static_cast<double>(m.x), static_cast<double>(m.y), static_cast<double>(m.width),
                              static_cast<double>(m.height)}});
    }
    return screens;
  }
  std::unique_ptr<OverlayWindow> createOverlayWindow(const OverlayWindowRequest& request) override {
    return overlays_->create(request);
  }
  // One point is one pixel: root coordinates are the global display points.
  std::optional<Point> pointerLocation() override {
    auto at = queries_.pointer(onMainLoop());
    if (!at) return std::nullopt;
    return Point{static_cast<double>(at->first), static_cast<double>(at->second)};
  }

  // The application in front is the owner of the focused window: the EWMH
  // active window, or without a window manager the input focus.
  std::optional<std::int64_t> frontmostApplication() override { return queries_.frontmostProcess(onMainLoop()); }

  // Viewable top-level windows front to back: the window manager's stacking
  // list, or the root's children without one. Normal and dialog windows are
  // layer 0; bounds include the window manager's frame.
  std::optional<std::vector<WindowListEntry>> onScreenWindows() override {
    auto windows = queries_.onScreenWindows(onMainLoop());
    if (!windows) return std::nullopt;
    std::vector<WindowListEntry> entries;
    entries.reserve(windows->size());
    for (const x11::TopWindow& w : *windows) {
      entries.push_back({w.pid, w.layer,
                         Rect{static_cast<double>(w.bounds.x), static_cast<double>(w.bounds.y),
                              static_cast<double>(w.bounds.width), static_cast<double>(w.bounds.height)}});
    }
    return entries;
  }

 private:
  using Layout = std::vector<std::tuple<std::uint32_t, std::int32_t, std::int32_t, std::uint32_t, std::uint32_t>>;

  // The main loop's questions get its short bound (desktop_queries_x11.hpp).
  // The main thread makes the desktop, and waits as briefly before its loop
  // runs.
  bool onMainLoop() const { return std::this_thread::get_id() == mainThread_; }

  // A server that does not answer in time changes nothing: the layout stays
  // as last seen.
  Layout currentLayout() {
    auto monitors = queries_.monitors(onMainLoop());
    if (!monitors) return layout_;
    Layout layout;
    for (const x11::Monitor& m : *monitors) {
      layout.emplace_back(m.id, m.x, m.y, m.width, m.height);
    }
    return layout;
  }

  void armPoll() {
    poll_.expires_after(std::chrono::seconds(1));
    poll_.async_wait([this](const asio::error_code& error) {
      if (error || handlers_.empty()) return;
      queries_.readPendingChanges();
      Layout now = currentLayout();
      if (now != layout_) {
        layout_ = std::move(now);
        notify();
      }
      // Also while the server is away: the questions reconnect, so a
      // restarted server's screens are found.
      armPoll();
    });
  }

  void onEvent(const xcb_generic_event_t& event) {
    overlays_->onEvent(event);
    const std::uint8_t type = event.response_type & 0x7f;
    if (!randr_ || (type != randrEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY && type != randrEvent_ + XCB_RANDR_NOTIFY)) {
      return;
    }
    // The poll then sees no difference and does not report this change again.
    layout_ = currentLayout();
    notify();
  }

  void notify() {
    auto copy = handlers_;
    for (auto& [token, handler] : copy) {
      if (handlers_.count(token) != 0) handler();
    }
  }

  const std::thread::id mainThread_ = std::this_thread::get_id();
  x11::EventPump pump_;
  x11::DesktopQueries queries_;
  asio::steady_timer poll_;
  Layout layout_;
  bool randr_ = false;
  std::uint8_t randrEvent_ = 0;
  std::map<std::uint64_t, ScreenChangeHandler> handlers_;
  std::uint64_t lastToken_ = 0;
  std::shared_ptr<x11::OverlayStack> overlays_;
};

}  // namespace

std::unique_ptr<Desktop> x11::makeDesktop(asio::io_context& main) { return std::make_unique<X11Desktop>(main); }

}  // namespace corvane::platform
