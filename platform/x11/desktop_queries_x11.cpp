#include "platform/x11/desktop_queries_x11.hpp"

#include <array>

namespace corvane::platform::x11 {

namespace {
// The root: its children coming, going, moving and restacking; the window
// manager's properties; the focus reaching or leaving it.
constexpr std::uint32_t kRootEvents =
    XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_FOCUS_CHANGE;
// A listed window: its own geometry and end (a managed window sits inside
// its frame, whose moves the root tells of), its owner, type and frame
// extents, and the focus entering or leaving it or a window inside it.
constexpr std::uint32_t kWindowEvents =
    XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_FOCUS_CHANGE;
// The properties the answers are read from. Others change all the time
// (a window's user time with every key, titles) and alter nothing here.
constexpr std::array<const char*, 6> kWatchedProperties{"_NET_ACTIVE_WINDOW",  "_NET_CLIENT_LIST_STACKING",
                                                         "_NET_SUPPORTING_WM_CHECK", "_NET_WM_PID",
                                                         "_NET_WM_WINDOW_TYPE", "_NET_FRAME_EXTENTS"};

// The process of the window in front, asked of the server.
std::optional<std::int64_t> frontmostOf(Connection& conn, const std::optional<std::uint32_t>& window) {
  if (!window) return std::nullopt;
  return windowPid(conn, *window);
}

// The windows on screen, top first, asked of the server; none when it did
// not answer.
std::optional<std::vector<TopWindow>> shownWindows(Connection& conn) {
  auto windows = topLevelWindows(conn, true);
  if (!conn.ok()) return std::nullopt;
  std::erase_if(windows, [](const TopWindow& w) { return w.layer < 0; });
  return windows;
}
}  // namespace

std::optional<std::pair<std::int32_t, std::int32_t>> DesktopQueries::pointer(bool onMainLoop) {
  auto conn = connection(onMainLoop);
  if (!conn) return std::nullopt;
  auto reply = conn->reply<xcb_query_pointer_reply_t>(xcb_query_pointer(conn->get(), conn->root()));
  // On another screen of the same server the pointer is not on ours.
  if (!reply || reply->same_screen == 0) return std::nullopt;
  return std::pair<std::int32_t, std::int32_t>{reply->root_x, reply->root_y};
}

std::optional<std::int64_t> DesktopQueries::frontmostProcess(bool onMainLoop) {
  if (auto kept = answers(onMainLoop)) return kept->frontmost;
  if (!onMainLoop) return std::nullopt;
  auto conn = connection(onMainLoop);
  if (!conn) return std::nullopt;
  return frontmostOf(*conn, activeWindow(*conn));
}

std::optional<std::vector<TopWindow>> DesktopQueries::onScreenWindows(bool onMainLoop) {
  if (auto kept = answers(onMainLoop)) return std::move(kept->windows);
  if (!onMainLoop) return std::nullopt;
  auto conn = connection(onMainLoop);
  if (!conn) return std::nullopt;
  return shownWindows(*conn);
}

std::optional<std::vector<Monitor>> DesktopQueries::monitors(bool onMainLoop) {
  auto conn = connection(onMainLoop);
  if (!conn) return std::nullopt;
  auto list = listMonitorsUnnamed(*conn);
  if (!conn->ok()) return std::nullopt;
  return list;
}

std::uint64_t DesktopQueries::refreshes() const {
  std::lock_guard lock(cacheMutex_);
  return refreshes_;
}

std::optional<DesktopQueries::Answers> DesktopQueries::answers(bool onMainLoop) {
  if (onMainLoop) {
    std::lock_guard lock(cacheMutex_);
    auto conn = watched_.lock();
    if (!conn || !conn->ok()) return std::nullopt;
    readChanges(*conn);
    if (kept_ && Clock::now() - keptAt_ < maxAge_) return kept_;
    return std::nullopt;
  }

  auto conn = connection(false);
  if (!conn) return std::nullopt;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(cacheMutex_);
    if (watched_.lock() != conn) {
      // Listening starts before the first question, in the same stream of
      // requests, so no change after its answer goes unheard. One small
      // request on a connection just made: xcb keeps it until the question
      // flushes it, without writing while the lock is held.
      watched_ = conn;
      kept_.reset();
      listening_.clear();
      watchedAtoms_.clear();
      ++generation_;
      xcb_change_window_attributes(conn->get(), conn->root(), XCB_CW_EVENT_MASK, &kRootEvents);
    }
    readChanges(*conn);
    if (kept_ && Clock::now() - keptAt_ < maxAge_) return kept_;
    generation = generation_;
    ++refreshes_;
  }

  const auto askedAt = Clock::now();
  auto fresh = ask(*conn);
  if (!fresh) return std::nullopt;

  std::vector<std::uint32_t> unheard;
  {
    std::lock_guard lock(cacheMutex_);
    if (watchedAtoms_.empty()) {
      // Interned by the questions just asked: these are cached lookups.
      for (const char* name : kWatchedProperties) watchedAtoms_.push_back(conn->atom(name));
    }
    for (const TopWindow& w : fresh->windows) {
      if (listening_.insert(w.id).second) unheard.push_back(w.id);
    }
    if (fresh->frontWindow && listening_.insert(*fresh->frontWindow).second) unheard.push_back(*fresh->frontWindow);
  }
  for (std::size_t i = 0; i < unheard.size(); ++i) {
    // A server that stopped reading must not hold us inside a request.
    if (i % 64 == 0 && !conn->writable()) return fresh;
    xcb_change_window_attributes(conn->get(), unheard[i], XCB_CW_EVENT_MASK, &kWindowEvents);
  }
  if (!unheard.empty() && !conn->flush()) return fresh;

  std::lock_guard lock(cacheMutex_);
  // Answers asked before a window was listened to may miss a change made
  // to it meanwhile: they are given, not kept, and the next question asks
  // again with everything listened to.
  if (watched_.lock() == conn && generation == generation_ && unheard.empty()) {
    kept_ = *fresh;
    keptAt_ = askedAt;
  }
  return fresh;
}

std::optional<DesktopQueries::Answers> DesktopQueries::ask(Connection& conn) {
  Answers answers;
  answers.frontWindow = activeWindow(conn);
  answers.frontmost = frontmostOf(conn, answers.frontWindow);
  auto windows = shownWindows(conn);
  if (!windows) return std::nullopt;
  answers.windows = std::move(*windows);
  return answers;
}

std::size_t DesktopQueries::readPendingChanges() {
  std::lock_guard lock(cacheMutex_);
  auto conn = watched_.lock();
  if (!conn || !conn->ok()) return 0;
  return readChanges(*conn);
}

std::size_t DesktopQueries::readChanges(Connection& conn) {
  std::size_t read = 0;
  while (auto event = conn.pollEvent()) {
    ++read;
    if (changes(*event)) {
      kept_.reset();
      ++generation_;
    }
  }
  return read;
}

bool DesktopQueries::changes(const xcb_generic_event_t& event) {
  switch (event.response_type & 0x7f) {
    case XCB_PROPERTY_NOTIFY: {
      const auto atom = reinterpret_cast<const xcb_property_notify_event_t&>(event).atom;
      // Before the names are known every property counts.
      if (watchedAtoms_.empty()) return true;
      for (xcb_atom_t watched : watchedAtoms_) {
        if (watched != XCB_ATOM_NONE && watched == atom) return true;
      }
      return false;
    }
    case XCB_DESTROY_NOTIFY:
      // Its number may be given to a new window, which is then listened to afresh.
      listening_.erase(reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window);
      return true;
    case XCB_FOCUS_IN:
    case XCB_FOCUS_OUT:
    case XCB_CREATE_NOTIFY:
    case XCB_MAP_NOTIFY:
    case XCB_UNMAP_NOTIFY:
    case XCB_CONFIGURE_NOTIFY:
    case XCB_REPARENT_NOTIFY:
    case XCB_CIRCULATE_NOTIFY:
    case XCB_GRAVITY_NOTIFY:
      return true;
    default:
      // Errors of the listening requests (a window gone meanwhile) and
      // anything else alter no answer.
      return false;
  }
}

}  // namespace corvane::platform::x11
