#include "platform/x11/clipboard/selection_x11.hpp"

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace corvane::platform::x11 {

std::chrono::milliseconds remaining(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SelectionClock::now());
  return std::max(left, std::chrono::milliseconds{0});
}

std::vector<std::uint32_t> words(const PropertyValue& value) {
  std::vector<std::uint32_t> out;
  if (value.format != 32) return out;
  out.resize(value.bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), value.bytes.data(), out.size() * 4);
  return out;
}

SelectionWindow::SelectionWindow(Connection& conn, Deadline deadline) : conn_(conn) {
  if (!conn_.ok() || conn_.screen() == nullptr) return;
  xcb_connection_t* c = conn_.get();

  // Every name is asked for at once and the answers collected after, so the
  // whole set costs one round trip. Connection::atom would wait without a
  // bound on a server that has gone quiet.
  struct Wanted {
    xcb_atom_t* slot;
    std::string_view name;
  };
  const Wanted wanted[] = {
      {&atoms_.clipboard, "CLIPBOARD"},
      {&atoms_.clipboardManager, "CLIPBOARD_MANAGER"},
      {&atoms_.saveTargets, "SAVE_TARGETS"},
      {&atoms_.targets, "TARGETS"},
      {&atoms_.timestamp, "TIMESTAMP"},
      {&atoms_.multiple, "MULTIPLE"},
      {&atoms_.atomPair, "ATOM_PAIR"},
      {&atoms_.incr, "INCR"},
      {&atoms_.utf8String, "UTF8_STRING"},
      {&atoms_.uriList, "text/uri-list"},
      {&atoms_.gnomeCopiedFiles, "x-special/gnome-copied-files"},
      {&atoms_.netWmPid, "_NET_WM_PID"},
      {&atoms_.transfer, "_CORVANE_SELECTION"},
      {&atoms_.clockTick, "_CORVANE_CLOCK"},
      {&atoms_.ownerSeen, "_CORVANE_CLIPBOARD_OWNER_SEEN"},
  };
  std::vector<xcb_intern_atom_cookie_t> cookies;
  for (const auto& w : wanted) {
    cookies.push_back(xcb_intern_atom(c, 0, static_cast<std::uint16_t>(w.name.size()), w.name.data()));
  }
  bool all = true;
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    auto reply = conn_.reply<xcb_intern_atom_reply_t>(cookies[i], remaining(deadline));
    if (!reply) {
      all = false;
      continue;  // the rest are collected (or discarded) so no reply is left queued
    }
    *wanted[i].slot = reply->atom;
  }
  if (!all) return;

  window_ = xcb_generate_id(c);
  const std::uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
  auto made = xcb_create_window_checked(c, XCB_COPY_FROM_PARENT, window_, conn_.root(), -1, -1, 1, 1, 0,
                                        XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                                        XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  if (!conn_.check(made, remaining(deadline))) {
    window_ = XCB_WINDOW_NONE;
    return;
  }
  ready_ = true;
}

SelectionWindow::~SelectionWindow() {
  if (window_ != XCB_WINDOW_NONE && conn_.ok()) {
    xcb_destroy_window(conn_.get(), window_);
    xcb_flush(conn_.get());
  }
}

Event SelectionWindow::waitFor(Deadline deadline, const std::function<bool(const xcb_generic_event_t&)>& wanted,
                               const std::function<void(const xcb_generic_event_t&)>& other) {
  if (!conn_.ok()) return nullptr;
  xcb_connection_t* c = conn_.get();
  if (xcb_flush(c) <= 0) return nullptr;
  while (true) {
    while (Event event{xcb_poll_for_event(c)}) {
      if (wanted(*event)) return event;
      if (other) other(*event);
    }
    if (!conn_.ok()) return nullptr;
    const auto left = remaining(deadline);
    if (left.count() <= 0) return nullptr;
    pollfd p{conn_.fd(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
  }
}

std::optional<xcb_timestamp_t> SelectionWindow::serverTime(Deadline deadline) {
  if (!ok()) return std::nullopt;
  xcb_change_property(c(), XCB_PROP_MODE_APPEND, window_, atoms_.clockTick, XCB_ATOM_INTEGER, 8, 0, nullptr);
  const xcb_atom_t tick = atoms_.clockTick;
  const xcb_window_t self = window_;
  Event event = waitFor(deadline, [&](const xcb_generic_event_t& e) {
    if ((e.response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
    const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
    return p.window == self && p.atom == tick;
  });
  if (!event) return std::nullopt;
  return reinterpret_cast<const xcb_property_notify_event_t*>(event.get())->time;
}

std::optional<xcb_window_t> SelectionWindow::owner(xcb_atom_t selection, Deadline deadline) {
  if (!ok()) return std::nullopt;
  auto reply = conn_.reply<xcb_get_selection_owner_reply_t>(xcb_get_selection_owner(c(), selection),
                                                            remaining(deadline));
  if (!reply) return std::nullopt;
  return reply->owner;
}

std::optional<PropertyValue> SelectionWindow::readProperty(xcb_window_t window, xcb_atom_t property, bool erase,
                                                           Deadline deadline) {
  if (!ok()) return std::nullopt;
  auto reply = conn_.reply<xcb_get_property_reply_t>(
      xcb_get_property(c(), erase ? 1 : 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                       static_cast<std::uint32_t>(kMaxTransferBytes / 4)),
      remaining(deadline));
  if (!reply) return std::nullopt;
  PropertyValue value;
  value.type = reply->type;
  value.format = reply->format;
  const int length = xcb_get_property_value_length(reply.get());
  if (length > 0) value.bytes.assign(static_cast<const char*>(xcb_get_property_value(reply.get())),
                                     static_cast<std::size_t>(length));
  value.truncated = reply->bytes_after > 0;
  return value;
}

std::optional<PropertyValue> SelectionWindow::convert(xcb_atom_t selection, xcb_atom_t target, xcb_timestamp_t time,
                                                      Deadline deadline) {
  if (!ok()) return std::nullopt;
  // A stale piece of an earlier transfer must not be taken for this answer.
  xcb_delete_property(c(), window_, atoms_.transfer);
  xcb_convert_selection(c(), window_, selection, target, atoms_.transfer, time);
  const xcb_window_t self = window_;
  Event event = waitFor(deadline, [&](const xcb_generic_event_t& e) {
    if ((e.response_type & 0x7F) != XCB_SELECTION_NOTIFY) return false;
    const auto& n = reinterpret_cast<const xcb_selection_notify_event_t&>(e);
    return n.requestor == self && n.selection == selection && n.target == target;
  });
  if (!event) return std::nullopt;
  const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
  if (notify->property == XCB_ATOM_NONE) return std::nullopt;
  // Deleting the property tells an INCR sender to go on with the next piece.
  auto value = readProperty(window_, notify->property, true, deadline);
  if (!value || value->type == XCB_ATOM_NONE) return std::nullopt;
  if (value->type == atoms_.incr) return receiveIncrementally(deadline);
  return value;
}

std::optional<PropertyValue> SelectionWindow::receiveIncrementally(Deadline deadline) {
  PropertyValue whole;
  const xcb_window_t self = window_;
  const xcb_atom_t transfer = atoms_.transfer;
  while (true) {
    Event event = waitFor(deadline, [&](const xcb_generic_event_t& e) {
      if ((e.response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
      const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
      return p.window == self && p.atom == transfer && p.state == XCB_PROPERTY_NEW_VALUE;
    });
    if (!event) return std::nullopt;
    auto piece = readProperty(window_, transfer, true, deadline);
    if (!piece) return std::nullopt;
    if (piece->bytes.empty()) return whole;  // a zero-length piece ends the transfer
    whole.type = piece->type;
    whole.format = piece->format;
    if (whole.bytes.size() + piece->bytes.size() > kMaxTransferBytes) {
      // Enough for any file list; the sender is left to notice that we stopped.
      whole.truncated = true;
      return whole;
    }
    whole.bytes += piece->bytes;
  }
}

}  // namespace corvane::platform::x11
