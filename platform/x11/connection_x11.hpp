#pragma once
// One connection to the X server. Each user of the server that runs on its own
// thread (a capture stream, the main loop, the input injector) opens its own,
// so a blocked round trip on one never stalls another and a lost server shows
// up on every connection at once.
//
// Nothing here waits for the server without a bound: connecting, writing and
// every round trip have a deadline, and a server that misses one is taken
// for lost. A stopped server accepts connections (the kernel does that for
// it) but never answers, so without the bounds it would hold its callers for
// ever.

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace corvane::platform::x11 {

// Frees what xcb hands back with malloc.
struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// The bounds of the backend's waits. The main loop must stay free to act on
// input and the heartbeat, so its round trips get a short one; threads of
// their own may wait longer, up to the point where the server counts as lost.
inline constexpr std::chrono::milliseconds kMainLoopBound{200};
inline constexpr std::chrono::milliseconds kConnectTimeout{2000};

class Connection {
 public:
  // How long any one round trip may take by default. A server that stays
  // silent longer is taken for lost: a stopped server must not hold the
  // agent for ever.
  static constexpr std::chrono::milliseconds kReplyTimeout{5000};

  // Connects to the server named by the process's display setting, waiting
  // at most `connectTimeout` for its answer; never throws. `ok()` says
  // whether it worked. `replyBound` is the default bound of reply() and
  // check() on this connection.
  explicit Connection(std::chrono::milliseconds connectTimeout = kConnectTimeout,
                      std::chrono::milliseconds replyBound = kReplyTimeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // False once the connection is refused or lost (server gone, protocol error
  // that closed the stream, or a reply that did not come in time). Never
  // becomes true again.
  bool ok() const { return conn_ != nullptr && !stalled_.load() && xcb_connection_has_error(conn_) == 0; }
  // ok(), and the server has not hung up meanwhile: xcb notices a closed
  // socket only when it next reads, so an idle connection to a server that
  // went away still looks fine to ok(). Reads nothing off the connection.
  bool alive() const;

  // The reply to a request: flushes, then waits at most `timeout` (the
  // connection's bound when not given) for it on the connection's
  // descriptor. Null on an X error, a lost connection or a timeout; a timeout
  // marks the connection lost, so every later wait on it fails at once and
  // its owner connects again. Any thread.
  //   auto r = conn.reply<xcb_query_pointer_reply_t>(xcb_query_pointer(c, root));
  template <typename R, typename Cookie>
  Reply<R> reply(Cookie cookie, std::chrono::milliseconds timeout = std::chrono::milliseconds::zero()) {
    return Reply<R>(static_cast<R*>(waitForReply(cookie.sequence, boundOr(timeout))));
  }
  // The same for a checked request without a reply: true when it succeeded.
  bool check(xcb_void_cookie_t cookie, std::chrono::milliseconds timeout = std::chrono::milliseconds::zero());
  // Sends what is queued, waiting at most the connection's bound for the
  // socket to take it; false (and the connection lost) when it does not.
  // Call it before queueing requests too: a server that stopped reading
  // fills the socket, and xcb would then block inside the next request.
  bool flush();
  // Waits at most the connection's bound until the socket can take more
  // bytes; false (and the connection lost) when it cannot.
  bool writable();
  // The next event already queued or waiting on the socket, without
  // waiting for one; null when there is none. Safe beside other threads
  // waiting for replies here: bytes it reads off for them wake them.
  Reply<xcb_generic_event_t> pollEvent();

  xcb_connection_t* get() const { return conn_; }
  xcb_window_t root() const { return root_; }
  xcb_screen_t* screen() const { return screen_; }
  int fd() const { return conn_ ? xcb_get_file_descriptor(conn_) : -1; }
  std::chrono::milliseconds bound() const { return bound_; }

  // Interned once and cached; XCB_ATOM_NONE when the server cannot answer.
  xcb_atom_t atom(std::string_view name);
  std::string atomName(xcb_atom_t atom);

  // Whether an extension is present on the server (its first event code in
  // `firstEvent`, when asked for). Asked once per extension and connection
  // with a bounded wait; every request of an extension needs this first,
  // since xcb would otherwise look the extension up itself, without a bound.
  bool hasExtension(xcb_extension_t* ext, std::uint8_t* firstEvent = nullptr);

 private:
  friend class ConnectionSlot;
  struct Adopt {};
  // Takes over a connection made elsewhere (null: none).
  Connection(Adopt, xcb_connection_t* c, int screenNumber, std::chrono::milliseconds replyBound);
  void adopt(xcb_connection_t* c, int screenNumber);
  std::chrono::milliseconds boundOr(std::chrono::milliseconds timeout) const {
    return timeout.count() > 0 ? timeout : bound_;
  }
  void* waitForReply(unsigned int sequence, std::chrono::milliseconds timeout);
  // Wakes every other thread waiting for a reply here: bytes were just read
  // off the socket, and one of them may be waiting for them.
  void wakeOtherWaiters(int self);
  bool waitWritable(std::chrono::steady_clock::time_point deadline);

  xcb_connection_t* conn_ = nullptr;
  mutable std::atomic<bool> stalled_{false};
  std::chrono::milliseconds bound_ = kReplyTimeout;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  // The wake-up descriptors of the threads waiting for replies here. Each
  // waits on the socket and on its own descriptor: the socket wakes them
  // all when bytes come, and whoever reads them off (xcb reads whatever is
  // there, replies of other threads included) wakes the others, who would
  // otherwise sleep on a socket with nothing left in it.
  std::mutex waitersMutex_;  // never held while waiting
  std::vector<int> waiters_;
  std::mutex atomsMutex_;  // guards the two caches; never held while waiting
  std::unordered_map<std::string, xcb_atom_t> atoms_;
  std::unordered_set<const xcb_extension_t*> extensionsAsked_;
};

// A connection that is made again when it is lost, for users that outlive
// the server they first talked to. Connecting happens on a helper thread,
// so a server that accepts but never answers costs a caller at most its
// wait; a failed attempt holds off the next one for a second, so a dead or
// stopped server costs next to nothing per call. Any thread.
class ConnectionSlot {
 public:
  // Run on each new connection before it is handed out (on the helper
  // thread), for set-up every user of it needs, such as version
  // negotiation.
  using Prepare = std::function<void(Connection&)>;
  static constexpr std::chrono::milliseconds kRetryHoldOff{1000};

  // `replyBound` is the bound of the connections' round trips; `connectWait`
  // how long get() waits for a connection being made. The first attempt
  // starts at once.
  ConnectionSlot(std::chrono::milliseconds replyBound, std::chrono::milliseconds connectWait, Prepare prepare = {});
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // The working connection, or null when there is none within the wait.
  // A connection whose server hung up or stopped answering is replaced.
  std::shared_ptr<Connection> get();

 private:
  struct Attempt;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvane::platform::x11
