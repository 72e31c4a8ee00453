#include "platform/x11/desktop_queries_x11.hpp"

namespace corvane::platform::x11 {

Connection& DesktopQueries::connection() {
  if (!conn_ || !conn_->ok()) conn_ = std::make_unique<Connection>();
  return *conn_;
}

std::optional<std::pair<std::int32_t, std::int32_t>> DesktopQueries::pointer() {
  std::lock_guard lock(mutex_);
  Connection& conn = connection();
  if (!conn.ok()) return std::nullopt;
  Reply<xcb_query_pointer_reply_t> reply(
      xcb_query_pointer_reply(conn.get(), xcb_query_pointer(conn.get(), conn.root()), nullptr));
  // On another screen of the same server the pointer is not on ours.
  if (!reply || reply->same_screen == 0) return std::nullopt;
  return std::pair<std::int32_t, std::int32_t>{reply->root_x, reply->root_y};
}

std::optional<std::int64_t> DesktopQueries::frontmostProcess() {
  std::lock_guard lock(mutex_);
  Connection& conn = connection();
  auto window = activeWindow(conn);
  if (!window) return std::nullopt;
  return windowPid(conn, *window);
}

std::optional<std::vector<TopWindow>> DesktopQueries::onScreenWindows() {
  std::lock_guard lock(mutex_);
  Connection& conn = connection();
  if (!conn.ok()) return std::nullopt;
  auto windows = topLevelWindows(conn, true);
  if (!conn.ok()) return std::nullopt;
  std::erase_if(windows, [](const TopWindow& w) { return w.layer < 0; });
  return windows;
}

}  // namespace corvane::platform::x11
