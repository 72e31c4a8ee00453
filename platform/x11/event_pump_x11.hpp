#pragma once
// An X connection served by the main loop: its descriptor is watched there,
// and every event the server sends is handed to the handler on the main
// thread. When the server goes away the watch ends (a dead socket would
// otherwise read as ready forever) and `onLost` runs once.

#include "platform/application.hpp"
#include "platform/x11/connection_x11.hpp"

#include <functional>
#include <memory>

namespace corvane::platform::x11 {

class EventPump {
 public:
  using Handler = std::function<void(const xcb_generic_event_t&)>;
  // Main thread. The handler sees each event once; `onLost` may be empty.
  EventPump(asio::io_context& main, Handler onEvent, std::function<void()> onLost = {});
  ~EventPump();
  EventPump(const EventPump&) = delete;
  EventPump& operator=(const EventPump&) = delete;

  Connection& conn() { return conn_; }

 private:
  void drain();

  asio::io_context& main_;
  // Made on the main thread, which waits for it: bounded like the main
  // loop's other waits, with some room for a busy server at start-up.
  Connection conn_{std::chrono::milliseconds(500), kMainLoopBound};
  Handler onEvent_;
  std::function<void()> onLost_;
  std::unique_ptr<ReadableWatch> watch_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace corvane::platform::x11
