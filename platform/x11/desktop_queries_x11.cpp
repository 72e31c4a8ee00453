#include "platform/x11/desktop_queries_x11.hpp"

namespace corvane::platform::x11 {

std::optional<std::pair<std::int32_t, std::int32_t>> DesktopQueries::pointer(bool onMainLoop) {
  auto conn = connection(onMainLoop);
  if (!conn) return std::nullopt;
  auto reply = conn->reply<xcb_query_pointer_reply_t>(xcb_query_pointer(conn->get(), conn->root()));
  // On another screen of the same server the pointer is not on ours.
  if (!reply || reply->same_screen == 0) return std::nullopt;
  return std::pair<std::int32_t, std::int32_t>{reply->root_x, reply->root_y};
}

std::optional<std::int64_t> DesktopQueries::frontmostProcess(bool onMainLoop) {
  auto conn = connection(onMainLoop);
  if (!conn) return std::nullopt;
  auto window = activeWindow(*conn);
  if (!window) return std::nullopt;
  return windowPid(*conn, *window);
}

std::optional<std::vector<TopWindow>> DesktopQueries::onScreenWindows(bool onMainLoop) {
  auto conn = connection(onMainLoop);
  if (!conn) return std::nullopt;
  auto windows = topLevelWindows(*conn, true);
  if (!conn->ok()) return std::nullopt;
  std::erase_if(windows, [](const TopWindow& w) { return w.layer < 0; });
  return windows;
}

std::optional<std::vector<Monitor>> DesktopQueries::monitors(bool onMainLoop) {
  auto conn = connection(onMainLoop);
  if (!conn) return std::nullopt;
  auto list = listMonitorsUnnamed(*conn);
  if (!conn->ok()) return std::nullopt;
  return list;
}

}  // namespace corvane::platform::x11
