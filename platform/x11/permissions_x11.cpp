// Trust on X: the server decides. Posting input needs the XTEST extension;
// recording needs a working connection that lets us read the root window.

#include "platform/permissions.hpp"

#include "platform/x11/connection_x11.hpp"

#include <xcb/xtest.h>

#include <mutex>

namespace corvane::platform {

namespace {

class X11Permissions final : public Permissions {
 public:
  bool screenRecordingAllowed() override {
    std::lock_guard lock(mutex_);
    x11::Connection& conn = connection();
    if (!conn.ok()) return false;
    // A 1x1 read is what capture does, without the pixels: a server that
    // refuses it (an untrusted client under the SECURITY extension) refuses
    // capture.
    auto cookie = xcb_get_image(conn.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, conn.root(), 0, 0, 1, 1, ~0u);
    x11::Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(conn.get(), cookie, nullptr));
    return reply != nullptr;
  }

  // X has no prompt to show: the answer is the current state either way.
  // It is asked before every injected event, so the answer is kept for as
  // long as the connection works: a server's extensions do not change.
  bool accessibilityTrusted(bool /*prompt*/) override {
    std::lock_guard lock(mutex_);
    x11::Connection& conn = connection();
    if (!conn.ok()) return false;
    if (xtestKnown_ != &conn) {
      xtestKnown_ = &conn;
      xtest_ = false;
      if (conn.hasExtension(&xcb_test_id)) {
        x11::Reply<xcb_test_get_version_reply_t> version(
            xcb_test_get_version_reply(conn.get(), xcb_test_get_version(conn.get(), 2, 2), nullptr));
        xtest_ = version != nullptr;
      }
    }
    return xtest_;
  }

 private:
  // Asked again after the server went away, so a restarted server counts.
  x11::Connection& connection() {
    if (!conn_ || !conn_->ok()) {
      conn_ = std::make_unique<x11::Connection>();
      xtestKnown_ = nullptr;
    }
    return *conn_;
  }

  std::mutex mutex_;
  std::unique_ptr<x11::Connection> conn_;
  const x11::Connection* xtestKnown_ = nullptr;  // the connection xtest_ was learnt on
  bool xtest_ = false;
};

}  // namespace

std::unique_ptr<Permissions> makeSystemPermissions() { return std::make_unique<X11Permissions>(); }

}  // namespace corvane::platform
