#include "platform/x11/event_pump_x11.hpp"

#include <asio/post.hpp>

namespace corvane::platform::x11 {

EventPump::EventPump(asio::io_context& main, Handler onEvent, std::function<void()> onLost)
    : main_(main), onEvent_(std::move(onEvent)), onLost_(std::move(onLost)) {
  if (conn_.ok()) watch_ = std::make_unique<ReadableWatch>(main_, conn_.fd(), [this] { drain(); });
}

EventPump::~EventPump() { *alive_ = false; }

void EventPump::drain() {
  while (xcb_generic_event_t* raw = xcb_poll_for_event(conn_.get())) {
    Reply<xcb_generic_event_t> event(raw);
    onEvent_(*event);
  }
  if (conn_.ok()) return;
  // The watch is let go from a fresh handler, not from inside its own.
  asio::post(main_, [this, alive = alive_] {
    if (!*alive || !watch_) return;
    watch_.reset();
    if (onLost_) onLost_();
  });
}

}  // namespace corvane::platform::x11
