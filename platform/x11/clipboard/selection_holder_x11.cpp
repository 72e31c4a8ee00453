#include "platform/x11/clipboard/selection_holder_x11.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/forked_child.hpp"
#include "platform/x11/clipboard/selection_x11.hpp"
#include "platform/x11/clipboard/uri_list_x11.hpp"

namespace corvane::platform::x11 {

ClipboardFiles clipboardFilesFromPaths(const std::vector<std::string>& paths) {
  return {uriListFromPaths(paths), gnomeCopiedFilesFromPaths(paths), textFromPaths(paths)};
}

namespace {

// The holder's one word to the job, written once the outcome is known.
constexpr char kServing = 'S';     // the holder owns CLIPBOARD and stays to serve it
constexpr char kHandedOver = 'H';  // the clipboard manager holds the files; the holder ends

// How long the idle holder waits before it asks whether it still owns the
// selection: a SelectionClear that never came (a server that lost us) must
// not keep a holder alive for ever.
constexpr std::chrono::seconds kIdleCheck{30};

bool isType(const xcb_generic_event_t& e, std::uint8_t type) { return (e.response_type & 0x7F) == type; }

class Holder {
 public:
  Holder(Connection& conn, const ClipboardFiles& files)
      : selection_(conn, SelectionClock::now() + kHolderStepLimit), files_(files) {}

  // Takes CLIPBOARD and, when a clipboard manager runs, hands the files to
  // it. The word for the job, or 0 when the selection was not taken.
  char take() {
    if (!selection_.ok()) return 0;
    xcb_connection_t* c = selection_.c();
    const auto& a = selection_.atoms();
    const xcb_window_t self = selection_.window();
    const Deadline deadline = SelectionClock::now() + kHolderStepLimit;

    // Named after its process, so a person (or a test) can tell whose it is.
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, self, a.netWmPid, XCB_ATOM_CARDINAL, 32, 1, &pid);
    static constexpr char name[] = "Corvane clipboard";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, self, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof name - 1, name);

    // Ownership is taken at a real server time, the one TIMESTAMP answers:
    // readers see it as the clipboard's change count.
    const auto now = selection_.serverTime(deadline);
    if (!now) return 0;
    xcb_set_selection_owner(c, self, a.clipboard, *now);
    const auto owner = selection_.owner(a.clipboard, deadline);
    if (!owner || *owner != self) return 0;
    taken_ = *now;

    const auto manager = selection_.owner(a.clipboardManager, deadline);
    if (manager && *manager != XCB_WINDOW_NONE) {
      if (handOver() || cleared_) return kHandedOver;
    }
    return kServing;
  }

  // Answers paste requests until another client takes the selection or the
  // server goes away.
  void serve() {
    while (!cleared_ && selection_.ok()) {
      Event event = selection_.waitFor(SelectionClock::now() + kIdleCheck,
                                       [](const xcb_generic_event_t&) { return true; });
      if (event) {
        handle(*event);
        continue;
      }
      if (!selection_.ok()) return;
      const auto owner = selection_.owner(selection_.atoms().clipboard, SelectionClock::now() + kHolderStepLimit);
      if (!owner || *owner != selection_.window()) return;
    }
  }

 private:
  // SAVE_TARGETS: the manager copies every form we name and takes CLIPBOARD
  // over before it answers. True when it says it has the contents.
  bool handOver() {
    xcb_connection_t* c = selection_.c();
    const auto& a = selection_.atoms();
    const xcb_window_t self = selection_.window();
    // TIMESTAMP goes along, so that the manager answers the same change count.
    const xcb_atom_t saved[] = {a.uriList, a.gnomeCopiedFiles, a.utf8String, a.timestamp};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, self, a.transfer, XCB_ATOM_ATOM, 32, 4, saved);
    xcb_convert_selection(c, self, a.clipboardManager, a.saveTargets, a.transfer, taken_);
    const xcb_atom_t managerSelection = a.clipboardManager;
    Event event = selection_.waitFor(
        SelectionClock::now() + kHolderStepLimit,
        [&](const xcb_generic_event_t& e) {
          if (!isType(e, XCB_SELECTION_NOTIFY)) return false;
          const auto& n = reinterpret_cast<const xcb_selection_notify_event_t&>(e);
          return n.requestor == self && n.selection == managerSelection;
        },
        [this](const xcb_generic_event_t& e) { handle(e); });
    return event && reinterpret_cast<const xcb_selection_notify_event_t*>(event.get())->property != XCB_ATOM_NONE;
  }

  void handle(const xcb_generic_event_t& e) {
    if (isType(e, XCB_SELECTION_REQUEST)) {
      answer(reinterpret_cast<const xcb_selection_request_event_t&>(e));
    } else if (isType(e, XCB_SELECTION_CLEAR)) {
      const auto& clear = reinterpret_cast<const xcb_selection_clear_event_t&>(e);
      if (clear.owner == selection_.window() && clear.selection == selection_.atoms().clipboard) cleared_ = true;
    }
  }

  void answer(const xcb_selection_request_event_t& request) {
    const auto& a = selection_.atoms();
    // The request's time is not held against it: requestors that stamp
    // their requests with the last event they happened to see would
    // otherwise find nothing to paste, and one that was meant for the owner
    // before us gets the files, which is what the clipboard now holds.
    const bool ours = request.owner == selection_.window() && request.selection == a.clipboard && !cleared_;
    if (!ours) return notify(request, XCB_ATOM_NONE);
    // Clients from before ICCCM 2 give no property: the target names it.
    const xcb_atom_t property = request.property != XCB_ATOM_NONE ? request.property : request.target;
    if (request.target != a.multiple) {
      return notify(request, convertInto(request.requestor, request.target, property) ? property : xcb_atom_t{XCB_ATOM_NONE});
    }
    if (request.property == XCB_ATOM_NONE) return notify(request, XCB_ATOM_NONE);
    auto pairs = selection_.readProperty(request.requestor, request.property, false,
                                         SelectionClock::now() + kHolderStepLimit);
    if (!pairs || pairs->format != 32) return notify(request, XCB_ATOM_NONE);
    std::vector<std::uint32_t> list = words(*pairs);
    list.resize(list.size() / 2 * 2);
    for (std::size_t i = 0; i < list.size(); i += 2) {
      // A form we do not have is marked by None in place of its property.
      if (!convertInto(request.requestor, list[i], list[i + 1])) list[i + 1] = XCB_ATOM_NONE;
    }
    xcb_change_property(selection_.c(), XCB_PROP_MODE_REPLACE, request.requestor, request.property, a.atomPair, 32,
                        static_cast<std::uint32_t>(list.size()), list.data());
    notify(request, request.property);
  }

  bool convertInto(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property) {
    if (property == XCB_ATOM_NONE) return false;
    xcb_connection_t* c = selection_.c();
    const auto& a = selection_.atoms();
    if (target == a.targets) {
      const xcb_atom_t offered[] = {a.targets, a.timestamp, a.multiple, a.uriList, a.gnomeCopiedFiles, a.utf8String};
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32, 6, offered);
      return true;
    }
    if (target == a.timestamp) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1, &taken_);
      return true;
    }
    const std::string* data = nullptr;
    if (target == a.uriList) data = &files_.uriList;
    if (target == a.gnomeCopiedFiles) data = &files_.gnomeCopiedFiles;
    if (target == a.utf8String) data = &files_.text;
    if (data == nullptr) return false;
    // One request must carry it: a write request of at most 65536 bytes
    // gives at most three times that once percent-encoded, which the
    // smallest request limit of a server (256 kB) still holds.
    const std::size_t limit = std::size_t{xcb_get_setup(c)->maximum_request_length} * 4 - 32;
    if (data->size() > limit) return false;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, target, 8,
                        static_cast<std::uint32_t>(data->size()), data->data());
    return true;
  }

  void notify(const xcb_selection_request_event_t& request, xcb_atom_t property) {
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = property;
    char event[32] = {};
    std::memcpy(event, &notify, sizeof notify);
    xcb_send_event(selection_.c(), 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, event);
    xcb_flush(selection_.c());
  }

  SelectionWindow selection_;
  const ClipboardFiles& files_;
  xcb_timestamp_t taken_ = 0;
  bool cleared_ = false;
};

// The holder process. It leaves the host's session and holds none of its
// descriptors, so the host sees the job's output end as soon as the job ends.
[[noreturn]] void runHolder(const ClipboardFiles& files, int statusFd) {
  ::setsid();
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  const int devnull = ::open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
  }
  if (statusFd > 3) ::close_range(3, static_cast<unsigned>(statusFd) - 1, 0);
  ::close_range(static_cast<unsigned>(statusFd) + 1, ~0U, 0);
  // Nor does it keep the host's working directory busy.
  if (::chdir("/") != 0) {
  }
  {
    Connection conn;
    Holder holder(conn, files);
    const char word = holder.take();
    if (word != 0) {
      ssize_t written;
      do written = ::write(statusFd, &word, 1);
      while (written < 0 && errno == EINTR);
    }
    ::close(statusFd);
    if (word == kServing) holder.serve();
  }
  ::_exit(0);
}

// Reaps the child within `limit`; ends it first when `force`.
void reap(pid_t pid, std::chrono::milliseconds limit, bool force) {
  if (force) ::kill(pid, SIGKILL);
  const Deadline deadline = SelectionClock::now() + limit;
  while (true) {
    const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;
    if (SelectionClock::now() >= deadline) return;
    ::usleep(5000);
  }
}

}  // namespace

bool placeFilesOnClipboard(const ClipboardFiles& files) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  const pid_t pid = linux_desktop::forkWithDefaultSignals();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (pid == 0) {
    ::close(fds[0]);
    runHolder(files, fds[1]);
  }
  ::close(fds[1]);

  char word = 0;
  const Deadline deadline = SelectionClock::now() + kHolderAnswerLimit;
  while (true) {
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(remaining(deadline).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t got = ::read(fds[0], &word, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1) word = 0;
    break;
  }
  ::close(fds[0]);

  if (word == kServing) return true;  // it lives on, detached; nobody waits for it
  if (word == kHandedOver) {
    reap(pid, std::chrono::seconds(1), false);
    return true;
  }
  // No word in time, or an end without one: whatever it got to, it must not
  // stay and serve a clipboard the host was told was not written.
  reap(pid, std::chrono::seconds(1), true);
  return false;
}

}  // namespace corvane::platform::x11
