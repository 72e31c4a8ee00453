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
//
// The application in front and the window list are asked with every frame,
// yet change only when a person or a program does something to a window. So
// the frames queues' connection listens to what changes them (the root's
// children coming, going, moving and restacking, the window manager's
// properties on the root, the focus, and the properties and geometry of the
// listed windows) and the answers are kept until such a change is seen, or
// for `maxAge` at most: a change nothing tells of (a window manager's frame
// nested deeper than one level, say) shows within that bound.

#include "platform/x11/connection_x11.hpp"
#include "platform/x11/monitors_x11.hpp"
#include "platform/x11/windows_x11.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace corvane::platform::x11 {

class DesktopQueries {
 public:
  // How long a frames queue's question may wait: past this the server is
  // taken for lost by these questions, and a frame goes without its reports.
  static constexpr std::chrono::milliseconds kQueueBound{1000};
  // How long kept answers stand without any change seen.
  static constexpr std::chrono::milliseconds kMaxAnswerAge{1000};

  explicit DesktopQueries(std::chrono::milliseconds maxAge = kMaxAnswerAge) : maxAge_(maxAge) {}

  // Every question: `onMainLoop` says the caller is the main loop.
  // Root coordinates of the pointer.
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer(bool onMainLoop);
  // Owner process of the window that has the focus.
  std::optional<std::int64_t> frontmostProcess(bool onMainLoop);
  // Viewable top-level windows front to back, desktop windows left out.
  std::optional<std::vector<TopWindow>> onScreenWindows(bool onMainLoop);
  // The monitors without their names.
  std::optional<std::vector<Monitor>> monitors(bool onMainLoop);

  // How often the application in front and the window list were asked of
  // the server rather than answered from what was kept.
  std::uint64_t refreshes() const;

  // Reads what the listening connection has heard, without waiting. Events
  // are read when a frames queue asks; while nobody streams, nobody asks,
  // and each key a person types (a window's user time) would pile up on
  // the connection and then in the X server, which keeps what a client
  // does not read. The owner calls this now and then (each second).
  // Returns how many events were read.
  std::size_t readPendingChanges();

 private:
  using Clock = std::chrono::steady_clock;
  struct Answers {
    std::optional<std::uint32_t> frontWindow;
    std::optional<std::int64_t> frontmost;
    std::vector<TopWindow> windows;
  };
  // The answers, kept or asked afresh over the frames queues' connection;
  // none when the server cannot be asked. On the main loop only kept
  // answers are given, since asking anew could wait past its bound.
  std::optional<Answers> answers(bool onMainLoop);
  // Reads the events queued on the watched connection; a change that can
  // alter an answer drops the kept ones. With cacheMutex_ held.
  std::size_t readChanges(Connection& conn);
  bool changes(const xcb_generic_event_t& event);
  std::optional<Answers> ask(Connection& conn);

  // Made again after the server went away, so a restarted one is found.
  std::shared_ptr<Connection> connection(bool onMainLoop) {
    return (onMainLoop ? mainLoop_ : queues_).get();
  }

  static void prepare(Connection& conn) { negotiateRandr(conn); }

  ConnectionSlot mainLoop_{kMainLoopBound, kMainLoopBound, &DesktopQueries::prepare};
  ConnectionSlot queues_{kQueueBound, kQueueBound, &DesktopQueries::prepare};

  const std::chrono::milliseconds maxAge_;
  mutable std::mutex cacheMutex_;  // never held while waiting for the server
  // The connection whose events keep the answers current; another one
  // (after the server went away) starts over.
  std::weak_ptr<Connection> watched_;
  std::optional<Answers> kept_;
  Clock::time_point keptAt_;
  // Counts the changes seen: answers asked while one came in are not kept.
  std::uint64_t generation_ = 0;
  // The windows whose own changes are already listened to.
  std::unordered_set<std::uint32_t> listening_;
  // The properties whose changes count, once their atoms are known.
  std::vector<xcb_atom_t> watchedAtoms_;
  std::uint64_t refreshes_ = 0;
};

}  // namespace corvane::platform::x11
