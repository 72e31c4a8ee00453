// The capture service on a Wayland session: the compositor's logical monitors
// are the displays (org.gnome.Mutter.DisplayConfig), or through the desktop
// portal the monitors the person chose, and each stream is a screen cast of
// one of them. The compositor lists no windows to us, so
// the catalogue has none.

#include "platform/screen_capture.hpp"
#include "platform/linux/backends_linux.hpp"

#include "platform/wayland/displays_wayland.hpp"
#include "platform/wayland/portal_wayland.hpp"
#include "platform/wayland/stream_wayland.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace corvane::platform {

namespace {

// Streams may outlive the service that made them (the last reference to one
// can sit in a sample on its way to the consumer), and a stream dropped then
// still ends its session through its completion thread. So their calls are
// answered by one thread kept for the life of the process, never joined.
asio::thread_pool& streamCompletions() {
  static auto* pool = new asio::thread_pool(1);
  return *pool;
}

class WaylandScreenCapture final : public ScreenCapture {
 public:
  WaylandScreenCapture()
      : bus_(wayland::Bus::shared()),
        portal_(wayland::Portal::inUse()),
        displays_(portal_ ? portal_->displays() : wayland::Displays::create(bus_)) {}
  ~WaylandScreenCapture() override { completions_.join(); }

  void getShareableContent(bool /*excludeDesktopWindows*/, bool /*onScreenWindowsOnly*/,
                           ContentHandler done) override {
    asio::post(completions_, [this, done = std::move(done)] {
      if (portal_) return portalContent(done);
      auto monitors = displays_->refresh(wayland::kCallTimeout);
      if (!monitors) return done({}, wayland::compositorLost());
      ShareableContent content;
      for (const wayland::Monitor& m : *monitors) content.displays.push_back({m.id, m.width, m.height});
      done(std::move(content), std::nullopt);
    });
  }

  // From the monitors as last read: the compositor tells us of every change,
  // so nothing here waits for it.
  Rect displayBounds(std::uint32_t displayId) override {
    auto m = displays_->byId(displayId);
    if (!m) return {};
    return {static_cast<double>(m->x), static_cast<double>(m->y), static_cast<double>(m->width),
            static_cast<double>(m->height)};
  }

  // Through the portal the displays are the monitors the person chose, known
  // once a session has started: the first catalogue starts it (asking the
  // person when no restore token lets it through) and keeps it for the
  // stream that follows.
  static constexpr std::chrono::seconds kCatalogueGrace{30};
  void portalContent(const ContentHandler& done) {
    Failure failure;
    auto cast = portal_->acquire(failure);
    if (!cast) return done({}, failure);
    portal_->keepFor(cast, kCatalogueGrace);
    ShareableContent content;
    for (const wayland::Monitor& m : displays_->current()) content.displays.push_back({m.id, m.width, m.height});
    done(std::move(content), std::nullopt);
  }

  std::shared_ptr<Stream> createStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                       std::weak_ptr<StreamDelegate> delegate) override {
    return wayland::makeStream(bus_, displays_, filter, configuration, std::move(delegate),
                               streamCompletions().get_executor());
  }

 private:
  std::shared_ptr<wayland::Bus> bus_;
  std::shared_ptr<wayland::Portal> portal_;
  std::shared_ptr<wayland::Displays> displays_;
  // One thread answers the content calls, in order.
  asio::thread_pool completions_{1};
};

}  // namespace

std::unique_ptr<ScreenCapture> wayland::makeScreenCapture(asio::io_context& /*main*/) {
  return std::make_unique<WaylandScreenCapture>();
}

}  // namespace corvane::platform
