#pragma once
// The questions the frames queue and the main loop ask about the desktop:
// where the pointer is, which application is in front, which windows are on
// screen and which monitors there are. Asked over connections of their own,
// so they never wait behind the main loop's event handling; no lock is held
// while a question waits for the server.
//
// The main loop asks with the short bound of its waits, over a connection
// of its own, so that a slow answer to a frames queue never holds it up and
// its own timeouts do not cut the frames queues off.

#include "platform/x11/connection_x11.hpp"
#include "platform/x11/monitors_x11.hpp"
#include "platform/x11/windows_x11.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace corvane::platform::x11 {

class DesktopQueries {
 public:
  // How long a frames queue's question may wait: past this the server is
  // taken for lost by these questions, and a frame goes without its reports.
  static constexpr std::chrono::milliseconds kQueueBound{1000};

  // Every question: `onMainLoop` says the caller is the main loop.
  // Root coordinates of the pointer.
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer(bool onMainLoop);
  // Owner process of the window that has the focus.
  std::optional<std::int64_t> frontmostProcess(bool onMainLoop);
  // Viewable top-level windows front to back, desktop windows left out.
  std::optional<std::vector<TopWindow>> onScreenWindows(bool onMainLoop);
  // The monitors without their names.
  std::optional<std::vector<Monitor>> monitors(bool onMainLoop);

 private:
  // Made again after the server went away, so a restarted one is found.
  std::shared_ptr<Connection> connection(bool onMainLoop) {
    return (onMainLoop ? mainLoop_ : queues_).get();
  }

  static void prepare(Connection& conn) { negotiateRandr(conn); }

  ConnectionSlot mainLoop_{kMainLoopBound, kMainLoopBound, &DesktopQueries::prepare};
  ConnectionSlot queues_{kQueueBound, kQueueBound, &DesktopQueries::prepare};
};

}  // namespace corvane::platform::x11
