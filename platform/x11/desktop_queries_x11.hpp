#pragma once
// The questions the frames queue asks with every frame: where the pointer is,
// which application is in front and which windows are on screen. Asked from
// any thread, over a connection of their own, so they never wait behind the
// main loop's event handling.

#include "platform/x11/connection_x11.hpp"
#include "platform/x11/windows_x11.hpp"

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
  // Made again after the server went away, so a restarted one is found.
  Connection& connection();

  std::mutex mutex_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace corvane::platform::x11
