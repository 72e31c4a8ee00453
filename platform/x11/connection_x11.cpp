#include "platform/x11/connection_x11.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcbext.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

namespace corvane::platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;

// Threads still inside xcb_connect. xcb waits for the server's set-up answer
// without a bound, so the wait happens on a helper thread that the caller may
// leave behind; each such thread ends when its server answers or goes away.
// Past this many none are started, so a server that stays stopped cannot
// pile them up.
std::atomic<int> connectingThreads{0};
constexpr int kMostConnectingThreads = 16;

// xcb_connect reads the X authority file through libXau, whose file-name
// buffer is shared by the whole process without a lock: connects made at
// once corrupt it. They take turns. A connect that a stopped server holds
// holds up the ones behind it, which would wait for that same server
// anyway; each of their callers still gives up at its own deadline.
std::timed_mutex connectTurns;

// libXau also frees that buffer when the process exits. Registered after
// libXau's own handler (after the first connect), this runs before it: it
// waits a little for a connect under way and keeps new ones from starting,
// so the buffer is not freed under a connecting thread.
std::once_flag exitTurnRegistered;
void takeTheLastTurn() { static_cast<void>(connectTurns.try_lock_for(std::chrono::milliseconds(100))); }

// Connects on a helper thread and hands the result (an error connection
// included) to `done` there. False when no thread could be started.
bool startConnecting(std::function<void(xcb_connection_t*, int)> done) {
  if (connectingThreads.fetch_add(1) >= kMostConnectingThreads) {
    connectingThreads.fetch_sub(1);
    return false;
  }
  try {
    std::thread([done = std::move(done)] {
      int screen = 0;
      xcb_connection_t* c = nullptr;
      {
        std::lock_guard turn(connectTurns);
        c = xcb_connect(nullptr, &screen);
        std::call_once(exitTurnRegistered, [] { std::atexit(takeTheLastTurn); });
      }
      connectingThreads.fetch_sub(1);
      done(c, screen);
    }).detach();
  } catch (const std::system_error&) {
    connectingThreads.fetch_sub(1);
    return false;
  }
  return true;
}

// One connection being made for a caller that waits for it with a deadline.
// Whatever the caller did not take is let go with the last reference, which
// is the helper thread's when the caller gave up first.
struct Pending {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  xcb_connection_t* conn = nullptr;
  int screen = 0;
  ~Pending() {
    if (conn != nullptr) xcb_disconnect(conn);
  }
};

// Whether a local server listens on the display's socket now: a connect
// that never blocks and says nothing to the server. A stopped server counts
// (the kernel accepts for it); a dead one does not. Unknown (remote
// displays) counts as listening.
bool displayListening() {
  char* host = nullptr;
  int display = 0;
  if (xcb_parse_display(nullptr, &host, &display, nullptr) == 0) return true;
  const bool local = host == nullptr || host[0] == '\0' || std::strcmp(host, "unix") == 0;
  std::free(host);
  if (!local) return true;
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
  // The abstract name first, as xcb itself tries it, then the file.
  for (bool abstract : {true, false}) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof(address.sun_path)) return true;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
    const int error = errno;
    ::close(fd);
    if (result == 0 || error == EAGAIN || error == EINPROGRESS) return true;
  }
  return false;
}

// How often a thread waiting for a reply looks in xcb's queue without being
// woken (see waitForReply).
constexpr int kLookAgainMs = 5;

// Each thread's descriptor for being woken while it waits for a reply, made
// on its first wait and closed when the thread ends; -1 when none could be
// made (the waits then only look again at their slice).
struct WakeDescriptor {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ~WakeDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};
int threadWakeDescriptor() {
  static thread_local WakeDescriptor wake;
  return wake.fd;
}
void drainWakeDescriptor(int fd) {
  eventfd_t ignored;
  static_cast<void>(::eventfd_read(fd, &ignored));
}

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

}  // namespace

Connection::Connection(std::chrono::milliseconds connectTimeout, std::chrono::milliseconds replyBound)
    : bound_(replyBound) {
  auto pending = std::make_shared<Pending>();
  const bool started = startConnecting([pending](xcb_connection_t* c, int screen) {
    std::lock_guard lock(pending->mutex);
    pending->conn = c;
    pending->screen = screen;
    pending->done = true;
    pending->finished.notify_all();
  });
  if (!started) return;
  std::unique_lock lock(pending->mutex);
  // Given up: the helper thread lets the connection go when it comes.
  if (!pending->finished.wait_for(lock, connectTimeout, [&] { return pending->done; })) return;
  adopt(std::exchange(pending->conn, nullptr), pending->screen);
}

Connection::Connection(Adopt, xcb_connection_t* c, int screenNumber, std::chrono::milliseconds replyBound)
    : bound_(replyBound) {
  adopt(c, screenNumber);
}

void Connection::adopt(xcb_connection_t* c, int screenNumber) {
  if (c == nullptr) return;
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return;
  }
  conn_ = c;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
  for (int i = 0; it.rem > 0 && i < screenNumber; ++i) xcb_screen_next(&it);
  if (it.rem > 0) {
    screen_ = it.data;
    root_ = screen_->root;
  }
}

Connection::~Connection() {
  // Closes the socket without writing anything, so a stopped server cannot
  // hold this up.
  if (conn_ != nullptr) xcb_disconnect(conn_);
}

bool Connection::alive() const {
  if (!ok()) return false;
  pollfd p{xcb_get_file_descriptor(conn_), POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) != 0) {
    stalled_ = true;  // lost for every user of it, as a failed read would make it
    return false;
  }
  return true;
}

bool Connection::waitWritable(Clock::time_point deadline) {
  pollfd p{xcb_get_file_descriptor(conn_), POLLOUT, 0};
  while (true) {
    const int ready = ::poll(&p, 1, remainingMs(deadline));
    // A hang-up or an error is for xcb to find on the write that follows.
    if (ready > 0) return true;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && Clock::now() < deadline) continue;
    stalled_ = true;
    return false;
  }
}

bool Connection::writable() {
  if (!ok()) return false;
  return waitWritable(Clock::now() + bound_);
}

bool Connection::flush() {
  if (!ok() || !waitWritable(Clock::now() + bound_)) return false;
  return xcb_flush(conn_) > 0;
}

void* Connection::waitForReply(unsigned int sequence, std::chrono::milliseconds timeout) {
  if (!ok()) return nullptr;
  const auto deadline = Clock::now() + timeout;
  if (!waitWritable(deadline) || xcb_flush(conn_) <= 0) return nullptr;
  const int wake = threadWakeDescriptor();
  {
    std::lock_guard lock(waitersMutex_);
    waiters_.push_back(wake);
  }
  void* reply = nullptr;
  const int socket = xcb_get_file_descriptor(conn_);
  while (true) {
    // Bytes in the socket now are read by the look that follows.
    int pending = 0;
    if (::ioctl(socket, FIONREAD, &pending) != 0) pending = 0;
    xcb_generic_error_t* error = nullptr;
    const int found = xcb_poll_for_reply(conn_, sequence, &reply, &error);
    if (pending > 0) wakeOtherWaiters(wake);
    if (found != 0) {
      std::free(error);
      break;
    }
    if (!ok()) break;
    const int left = remainingMs(deadline);
    if (left <= 0) {
      stalled_ = true;
      break;
    }
    // Bytes that come just between that count and the read are read
    // without waking anyone: a waiter looks again now and then, so such a
    // race costs at most this slice.
    pollfd p[2] = {{socket, POLLIN, 0}, {wake, POLLIN, 0}};
    ::poll(p, 2, std::min(left, kLookAgainMs));
    if ((p[1].revents & POLLIN) != 0) drainWakeDescriptor(wake);
  }
  std::lock_guard lock(waitersMutex_);
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), wake));
  return reply;
}

Reply<xcb_generic_event_t> Connection::pollEvent() {
  if (!ok()) return nullptr;
  int pending = 0;
  const int socket = xcb_get_file_descriptor(conn_);
  if (::ioctl(socket, FIONREAD, &pending) != 0) pending = 0;
  Reply<xcb_generic_event_t> event(xcb_poll_for_event(conn_));
  if (pending > 0) wakeOtherWaiters(-1);
  return event;
}

void Connection::wakeOtherWaiters(int self) {
  std::lock_guard lock(waitersMutex_);
  for (int fd : waiters_) {
    if (fd != self && fd >= 0) static_cast<void>(::eventfd_write(fd, 1));
  }
}

bool Connection::check(xcb_void_cookie_t cookie, std::chrono::milliseconds timeout) {
  if (!ok()) return false;
  // A checked request without a reply is answered by the next request that
  // has one: the server handles requests in order.
  xcb_get_input_focus_cookie_t sync = xcb_get_input_focus(conn_);
  Reply<xcb_get_input_focus_reply_t> done = reply<xcb_get_input_focus_reply_t>(sync, timeout);
  if (!done) {
    xcb_discard_reply(conn_, cookie.sequence);
    return false;
  }
  xcb_generic_error_t* error = xcb_request_check(conn_, cookie);
  const bool fine = error == nullptr;
  std::free(error);
  return fine;
}

xcb_atom_t Connection::atom(std::string_view name) {
  std::string key(name);
  {
    std::lock_guard lock(atomsMutex_);
    if (auto found = atoms_.find(key); found != atoms_.end()) return found->second;
  }
  if (!ok()) return XCB_ATOM_NONE;
  // Asked without the lock, so that a slow server holds up only this caller.
  auto cookie = xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(key.size()), key.data());
  Reply<xcb_intern_atom_reply_t> answer = reply<xcb_intern_atom_reply_t>(cookie);
  if (!answer) return XCB_ATOM_NONE;
  std::lock_guard lock(atomsMutex_);
  atoms_.emplace(std::move(key), answer->atom);
  return answer->atom;
}

std::string Connection::atomName(xcb_atom_t atom) {
  if (!ok() || atom == XCB_ATOM_NONE) return {};
  Reply<xcb_get_atom_name_reply_t> answer = reply<xcb_get_atom_name_reply_t>(xcb_get_atom_name(conn_, atom));
  if (!answer) return {};
  return std::string(xcb_get_atom_name_name(answer.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(answer.get())));
}

bool Connection::hasExtension(xcb_extension_t* ext, std::uint8_t* firstEvent) {
  if (!ok()) return false;
  bool asked = false;
  {
    std::lock_guard lock(atomsMutex_);
    asked = extensionsAsked_.count(ext) != 0;
  }
  if (!asked) {
    // xcb_get_extension_data would wait for the answer without a bound. The
    // question is sent ahead instead, and the answer is in once the reply to
    // a later request is.
    xcb_prefetch_extension_data(conn_, ext);
    if (!reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(conn_))) return false;
    std::lock_guard lock(atomsMutex_);
    extensionsAsked_.insert(ext);
  }
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(conn_, ext);
  if (data == nullptr || data->present == 0) return false;
  if (firstEvent != nullptr) *firstEvent = data->first_event;
  return true;
}

namespace {

// After an attempt failed: whether no server listens, or stops listening
// within a few looks. A server being killed hangs up on its clients a moment
// before its listening socket goes, and an attempt made in that moment must
// not count as a server that listens and refuses: that would hold off a
// server restarted straight away for the whole hold-off.
bool stoppedListening() {
  constexpr int kLooks = 5;
  constexpr std::chrono::milliseconds kApart{10};
  for (int look = 0; look < kLooks; ++look) {
    if (!displayListening()) return true;
    std::this_thread::sleep_for(kApart);
  }
  return !displayListening();
}

}  // namespace

struct ConnectionSlot::State {
  std::chrono::milliseconds replyBound;
  std::chrono::milliseconds connectWait;
  Prepare prepare;
  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<Connection> conn;
  bool connecting = false;
  // The last attempt failed because no server listened. The hold-off then
  // lets through a caller that finds one listening again (looked at no
  // more often than every few milliseconds), so that a restarted server is
  // used at once. A server that listens and refuses is held off in full.
  bool failedUnheard = false;
  Clock::time_point nextLook{};
  // Callers wait for an attempt until then, and no longer: an attempt
  // still under way later is one a stopped server holds, and it would cost
  // every caller its whole wait again.
  Clock::time_point waitUntil{};
  Clock::time_point nextAttempt{};

  // With `mutex` held.
  void startAttempt(const std::shared_ptr<State>& self) {
    connecting = true;
    waitUntil = Clock::now() + connectWait;
    std::weak_ptr<State> weak = self;
    const bool started = startConnecting([weak, bound = replyBound, prepare = prepare](xcb_connection_t* c, int s) {
      std::shared_ptr<Connection> made(new Connection(Connection::Adopt{}, c, s, bound));
      if (made->ok() && prepare) prepare(*made);
      const bool unheard = !made->ok() && stoppedListening();
      auto state = weak.lock();
      if (!state) return;  // the slot is gone; so is the connection, with `made`
      std::lock_guard lock(state->mutex);
      state->connecting = false;
      if (made->ok()) {
        state->conn = std::move(made);
      } else {
        state->nextAttempt = Clock::now() + kRetryHoldOff;
        state->failedUnheard = unheard;
      }
      state->changed.notify_all();
    });
    if (!started) {
      connecting = false;
      failedUnheard = false;
      nextAttempt = Clock::now() + kRetryHoldOff;
    }
  }
};

ConnectionSlot::ConnectionSlot(std::chrono::milliseconds replyBound, std::chrono::milliseconds connectWait,
                               Prepare prepare)
    : state_(std::make_shared<State>()) {
  state_->replyBound = replyBound;
  state_->connectWait = connectWait;
  state_->prepare = std::move(prepare);
  std::lock_guard lock(state_->mutex);
  state_->startAttempt(state_);
}

ConnectionSlot::~ConnectionSlot() = default;

std::shared_ptr<Connection> ConnectionSlot::get() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.conn && s.conn->alive()) return s.conn;
  // Lost: replaced at once, since the server may well be back already (it
  // was restarted); only a failed attempt holds off the next one.
  s.conn.reset();
  if (!s.connecting) {
    const auto now = Clock::now();
    if (now < s.nextAttempt) {
      if (!s.failedUnheard || now < s.nextLook) return nullptr;
      s.nextLook = now + std::chrono::milliseconds(5);
      if (!displayListening()) return nullptr;
    }
    s.startAttempt(state_);
  }
  s.changed.wait_until(lock, s.waitUntil, [&] { return !s.connecting; });
  return s.conn && s.conn->ok() ? s.conn : nullptr;
}

}  // namespace corvane::platform::x11
