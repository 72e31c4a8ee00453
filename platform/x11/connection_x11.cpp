#include "platform/x11/connection_x11.hpp"

#include <poll.h>
#include <xcb/xcbext.h>

#include <algorithm>

namespace corvane::platform::x11 {

Connection::Connection() {
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return;
  }
  conn_ = c;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
  for (int i = 0; it.rem > 0 && i < screenNumber; ++i) xcb_screen_next(&it);
  if (it.rem > 0) {
    screen_ = it.data;
    root_ = screen_->root;
  }
}

Connection::~Connection() {
  if (conn_ != nullptr) xcb_disconnect(conn_);
}

void* Connection::waitForReply(unsigned int sequence, std::chrono::milliseconds timeout) {
  if (!ok()) return nullptr;
  if (xcb_flush(conn_) <= 0) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(conn_, sequence, &reply, &error) != 0) {
      std::free(error);
      return reply;
    }
    if (!ok()) return nullptr;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      stalled_ = true;
      return nullptr;
    }
    // Short slices: another thread reading the same connection may take the
    // bytes that woke us, and its reply is then already queued for us.
    pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 10)));
  }
}

bool Connection::check(xcb_void_cookie_t cookie, std::chrono::milliseconds timeout) {
  if (!ok()) return false;
  // A checked request without a reply is answered by the next request that
  // has one: the server handles requests in order.
  xcb_get_input_focus_cookie_t sync = xcb_get_input_focus(conn_);
  Reply<xcb_get_input_focus_reply_t> done = reply<xcb_get_input_focus_reply_t>(sync, timeout);
  if (!done) {
    xcb_discard_reply(conn_, cookie.sequence);
    return false;
  }
  xcb_generic_error_t* error = xcb_request_check(conn_, cookie);
  const bool fine = error == nullptr;
  std::free(error);
  return fine;
}

xcb_atom_t Connection::atom(std::string_view name) {
  std::lock_guard lock(atomsMutex_);
  std::string key(name);
  if (auto found = atoms_.find(key); found != atoms_.end()) return found->second;
  if (!ok()) return XCB_ATOM_NONE;
  auto cookie = xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(key.size()), key.data());
  Reply<xcb_intern_atom_reply_t> reply = this->reply<xcb_intern_atom_reply_t>(cookie);
  if (!reply) return XCB_ATOM_NONE;
  atoms_.emplace(std::move(key), reply->atom);
  return reply->atom;
}

std::string Connection::atomName(xcb_atom_t atom) {
  if (!ok() || atom == XCB_ATOM_NONE) return {};
  Reply<xcb_get_atom_name_reply_t> reply = this->reply<xcb_get_atom_name_reply_t>(xcb_get_atom_name(conn_, atom));
  if (!reply) return {};
  return std::string(xcb_get_atom_name_name(reply.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

bool Connection::hasExtension(xcb_extension_t* ext, std::uint8_t* firstEvent) {
  if (!ok()) return false;
  std::lock_guard lock(extensionsMutex_);
  auto known = extensions_.find(ext);
  if (known == extensions_.end()) {
    // xcb's own look-up waits for the server without a bound. Asked ahead
    // and followed by a request whose reply we wait for with one, its answer
    // is already here when the look-up runs: the server answers in order.
    xcb_prefetch_extension_data(conn_, ext);
    if (!reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(conn_))) return false;
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(conn_, ext);
    Extension found;
    if (data != nullptr && data->present != 0) found = {true, data->first_event};
    known = extensions_.emplace(ext, found).first;
  }
  if (!known->second.present) return false;
  if (firstEvent != nullptr) *firstEvent = known->second.firstEvent;
  return true;
}

}  // namespace corvane::platform::x11
