// Printing on X: GTK's dialog on the X server the job was started for, with
// that server watched through a connection of the job's own.

#include "platform/printing.hpp"
#include "platform/linux/backends_linux.hpp"

#include <memory>

#include "platform/linux/printing_gtk.hpp"
#include "platform/x11/connection_x11.hpp"

namespace corvane::platform {

namespace {

class X11DisplayProbe final : public linux_desktop::DisplayProbe {
 public:
  bool answers(std::chrono::milliseconds limit) override {
    // One connection for the whole job: a server that went away or stalled
    // once has lost the dialog's connection too.
    if (!conn_) conn_ = std::make_unique<x11::Connection>();
    if (!conn_->ok()) return false;
    return conn_->reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(conn_->get()), limit) != nullptr;
  }
  const char* gdkBackend() const override { return "x11"; }

 private:
  std::unique_ptr<x11::Connection> conn_;
};

}  // namespace

std::unique_ptr<Printing> x11::makePrinting() {
  return linux_desktop::makeGtkPrinting(std::make_unique<X11DisplayProbe>(), linux_desktop::printModulePath());
}

}  // namespace corvane::platform
