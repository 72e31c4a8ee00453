// The desktop on a GNOME Wayland session. Screens and their changes come from
// the compositor's display configuration (MonitorsChanged). What Wayland does
// not let a client do, this desktop does not pretend to: it makes no overlay
// windows (a client cannot place a window above others or on a chosen
// screen, nor keep it out of a screen cast), and no interface tells which
// application or window is in front, nor lists windows. The pointer is known
// only while a cast shows it.

#include "platform/desktop.hpp"
#include "platform/linux/backends_linux.hpp"

#include "platform/wayland/displays_wayland.hpp"
#include "platform/wayland/portal_wayland.hpp"
#include "platform/wayland/session_wayland.hpp"

#include <asio/post.hpp>

#include <atomic>
#include <map>

namespace corvane::platform {

namespace {

// The compositor's monitors, or through the portal the ones the person chose.
std::shared_ptr<wayland::Displays> displaysToShow() {
  if (auto portal = wayland::Portal::inUse()) return portal->displays();
  return wayland::Displays::create(wayland::Bus::shared());
}

class WaylandDesktop final : public Desktop {
 public:
  explicit WaylandDesktop(asio::io_context& main)
      : main_(main), alive_(std::make_shared<bool>(true)), displays_(displaysToShow()) {
    std::weak_ptr<bool> alive = alive_;
    // The handler may still run on the bus thread while this desktop goes:
    // it touches only the main loop, and the desktop only through `alive`.
    displays_->onChange([this, alive, &main] {
      // From the bus thread to the main loop, where the handlers live.
      asio::post(main, [this, alive] {
        if (alive.lock()) notify();
      });
    });
  }
  ~WaylandDesktop() override {
    displays_->onChange(nullptr);
    wayland::InputTargets::onPointerChange(nullptr);
  }

  std::uint64_t subscribeScreenChanges(ScreenChangeHandler handler) override {
    handlers_.emplace(++lastToken_, std::move(handler));
    return lastToken_;
  }
  void unsubscribeScreenChanges(std::uint64_t token) override { handlers_.erase(token); }

  std::optional<std::vector<Screen>> screens() override {
    std::vector<Screen> screens;
    for (const wayland::Monitor& m : displays_->current()) {
      screens.push_back({Rect{static_cast<double>(m.x), static_cast<double>(m.y), static_cast<double>(m.width),
                              static_cast<double>(m.height)}});
    }
    return screens;
  }

  std::unique_ptr<OverlayWindow> createOverlayWindow(const OverlayWindowRequest& /*request*/) override {
    return nullptr;
  }

  std::optional<Point> pointerLocation() override {
    auto target = wayland::InputTargets::current();
    if (!target || !target->pointerKnown) return std::nullopt;
    const int w = target->streamWidth, h = target->streamHeight;
    const double sx = w > 0 ? target->width / w : 1, sy = h > 0 ? target->height / h : 1;
    return Point{target->originX + target->pointerX * sx, target->originY + target->pointerY * sy};
  }

  // The casts learn of every pointer move from their cursor metadata, and
  // the pointer is known only through them.
  std::optional<std::uint64_t> subscribePointerChanges(PointerChangeHandler handler) override {
    if (pointerHandlers_.empty()) {
      std::weak_ptr<bool> alive = alive_;
      wayland::InputTargets::onPointerChange([this, alive, &main = main_] {
        // From a cast's thread to the main loop; a burst of moves already
        // waiting there is told once.
        if (pointerChangePosted_.exchange(true)) return;
        asio::post(main, [this, alive] {
          if (!alive.lock()) return;
          pointerChangePosted_ = false;
          notifyPointer();
        });
      });
    }
    pointerHandlers_.emplace(++lastToken_, std::move(handler));
    return lastToken_;
  }
  void unsubscribePointerChanges(std::uint64_t token) override { pointerHandlers_.erase(token); }

  std::optional<std::int64_t> frontmostApplication() override { return std::nullopt; }
  std::optional<std::vector<WindowListEntry>> onScreenWindows() override { return std::nullopt; }

 private:
  void notify() {
    auto copy = handlers_;
    for (auto& [token, handler] : copy) {
      if (handlers_.count(token) != 0) handler();
    }
  }

  void notifyPointer() {
    auto copy = pointerHandlers_;
    for (auto& [token, handler] : copy) {
      if (pointerHandlers_.count(token) != 0) handler();
    }
  }

  asio::io_context& main_;
  std::shared_ptr<bool> alive_;
  std::map<std::uint64_t, PointerChangeHandler> pointerHandlers_;
  std::atomic<bool> pointerChangePosted_{false};
  std::shared_ptr<wayland::Displays> displays_;
  std::map<std::uint64_t, ScreenChangeHandler> handlers_;
  std::uint64_t lastToken_ = 0;
};

}  // namespace

std::unique_ptr<Desktop> wayland::makeDesktop(asio::io_context& main) { return std::make_unique<WaylandDesktop>(main); }

}  // namespace corvane::platform
