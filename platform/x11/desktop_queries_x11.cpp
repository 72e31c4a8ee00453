#include "platform/x11/desktop_queries_x11.hpp"

#include <cstdlib>

namespace corvane::platform::x11 {

namespace {
// Whether an idle connection still leads to a server, without a round trip:
// reading what is waiting finds the end of the stream a server that went
// away left behind (the connection then reports its error), and drops the
// errors of earlier questions, which queue up as events.
bool stillThere(Connection& conn) {
  if (!conn.ok()) return false;
  while (xcb_generic_event_t* event = xcb_poll_for_event(conn.get())) std::free(event);
  return conn.ok();
}
}  // namespace

DesktopQueries::Lease::Lease(DesktopQueries& owner) : owner_(owner) {
  std::vector<std::unique_ptr<Connection>> dead;  // closed outside the lock
  {
    std::lock_guard lock(owner_.mutex_);
    while (!conn_ && !owner_.idle_.empty()) {
      conn_ = std::move(owner_.idle_.back());
      owner_.idle_.pop_back();
      if (!stillThere(*conn_)) dead.push_back(std::move(conn_));
    }
  }
  if (!conn_) {
    // libXau writes the authority file's name into one static buffer on
    // every connect, without a lock: connects from several threads at once
    // race on it, so ours are made one at a time.
    static std::mutex connecting;
    std::lock_guard lock(connecting);
    conn_ = std::make_unique<Connection>();
  }
}

DesktopQueries::Lease::~Lease() {
  if (!conn_->ok()) return;
  std::lock_guard lock(owner_.mutex_);
  if (owner_.idle_.size() < kIdleConnections) owner_.idle_.push_back(std::move(conn_));
}

std::optional<std::pair<std::int32_t, std::int32_t>> DesktopQueries::pointer() {
  Lease lease(*this);
  Connection& conn = *lease;
  if (!conn.ok()) return std::nullopt;
  Reply<xcb_query_pointer_reply_t> reply(
      xcb_query_pointer_reply(conn.get(), xcb_query_pointer(conn.get(), conn.root()), nullptr));
  // On another screen of the same server the pointer is not on ours.
  if (!reply || reply->same_screen == 0) return std::nullopt;
  return std::pair<std::int32_t, std::int32_t>{reply->root_x, reply->root_y};
}

std::optional<std::int64_t> DesktopQueries::frontmostProcess() {
  Lease lease(*this);
  Connection& conn = *lease;
  auto window = activeWindow(conn);
  if (!window) return std::nullopt;
  return windowPid(conn, *window);
}

std::optional<std::vector<TopWindow>> DesktopQueries::onScreenWindows() {
  Lease lease(*this);
  Connection& conn = *lease;
  if (!conn.ok()) return std::nullopt;
  auto windows = topLevelWindows(conn, true);
  if (!conn.ok()) return std::nullopt;
  std::erase_if(windows, [](const TopWindow& w) { return w.layer < 0; });
  return windows;
}

}  // namespace corvane::platform::x11
