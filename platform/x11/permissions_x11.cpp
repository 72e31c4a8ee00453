// Trust on X: the server decides. Posting input needs the XTEST extension;
// recording needs a working connection that lets us read the root window.

#include "platform/permissions.hpp"
#include "platform/linux/backends_linux.hpp"

#include "platform/x11/connection_x11.hpp"

#include <xcb/xtest.h>

#include <mutex>

namespace corvane::platform {

namespace {

class X11Permissions final : public Permissions {
 public:
  // Asked again after the server went away, so a restarted server counts;
  // a server that does not answer within the wait refuses both.
  explicit X11Permissions(std::chrono::milliseconds longestWait) : slot_(longestWait, longestWait) {}

  bool screenRecordingAllowed() override {
    auto conn = slot_.get();
    if (!conn) return false;
    // A 1x1 read is what capture does, without the pixels: a server that
    // refuses it (an untrusted client under the SECURITY extension) refuses
    // capture.
    auto cookie = xcb_get_image(conn->get(), XCB_IMAGE_FORMAT_Z_PIXMAP, conn->root(), 0, 0, 1, 1, ~0u);
    return conn->reply<xcb_get_image_reply_t>(cookie) != nullptr;
  }

  // X has no prompt to show: the answer is the current state either way.
  // It is asked before every injected event, so the answer is kept for as
  // long as the connection works: a server's extensions do not change.
  bool accessibilityTrusted(bool /*prompt*/) override {
    auto conn = slot_.get();
    if (!conn) return false;
    std::lock_guard lock(mutex_);
    if (xtestKnown_ != conn) {
      // Learnt under the lock, with a bounded wait: a second caller waits
      // at most that long for the answer.
      xtestKnown_ = conn;
      xtest_ = conn->hasExtension(&xcb_test_id) &&
               conn->reply<xcb_test_get_version_reply_t>(xcb_test_get_version(conn->get(), 2, 2)) != nullptr;
    }
    return xtest_ && conn->ok();
  }

 private:
  x11::ConnectionSlot slot_;
  std::mutex mutex_;
  std::shared_ptr<x11::Connection> xtestKnown_;  // the connection xtest_ was learnt on
  bool xtest_ = false;
};

}  // namespace

std::unique_ptr<Permissions> x11::makePermissions(std::chrono::milliseconds longestWait) {
  return std::make_unique<X11Permissions>(longestWait);
}

}  // namespace corvane::platform
