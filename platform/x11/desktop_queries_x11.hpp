#pragma once
// The questions the frames queue asks with every frame: where the pointer is,
// which application is in front and which windows are on screen. Asked from
// any thread, over connections of their own, so they never wait behind the
// main loop's event handling.
//
// Each question takes a connection of its own from a small pool for its round
// trips and gives it back after. Every channel asks these with every frame,
// some ten round trips a frame: over one shared connection those all queue
// behind each other, and a server that is slow for a moment (a burst of
// remote input, big screen reads for other channels) then holds every
// channel's frames, and the main loop's pointer check, at once.

#include "platform/x11/connection_x11.hpp"
#include "platform/x11/windows_x11.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace corvane::platform::x11 {

class DesktopQueries {
 public:
  // Root coordinates of the pointer.
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer();
  // Owner process of the window that has the focus.
  std::optional<std::int64_t> frontmostProcess();
  // Viewable top-level windows front to back, desktop windows left out.
  std::optional<std::vector<TopWindow>> onScreenWindows();

 private:
  // A connection that only the caller uses until it gives it back. One that
  // has failed is never handed out again: a new one is made, so a restarted
  // server is found.
  class Lease {
   public:
    explicit Lease(DesktopQueries& owner);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Connection& operator*() { return *conn_; }

   private:
    DesktopQueries& owner_;
    std::unique_ptr<Connection> conn_;
  };

  // Idle connections kept for the next questions; more than this many at
  // once only happens when more threads ask at once, and those extra ones
  // are closed after use.
  static constexpr std::size_t kIdleConnections = 16;

  std::mutex mutex_;  // guards idle_ only, never held over a round trip
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace corvane::platform::x11
