#pragma once
// One connection to the X server. Each user of the server that runs on its own
// thread (a capture stream, the main loop, the input injector) opens its own,
// so a blocked round trip on one never stalls another and a lost server shows
// up on every connection at once.

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::platform::x11 {

// Frees what xcb hands back with malloc.
struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

class Connection {
 public:
  // Connects to the server named by the process's display setting; never
  // throws. `ok()` says whether it worked.
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // How long any one round trip may take. A server that stays silent longer
  // is taken for lost: a stopped server must not hold the agent for ever.
  static constexpr std::chrono::milliseconds kReplyTimeout{5000};

  // False once the connection is refused or lost (server gone, protocol error
  // that closed the stream, or a reply that did not come in time). Never
  // becomes true again.
  bool ok() const { return conn_ != nullptr && !stalled_.load() && xcb_connection_has_error(conn_) == 0; }

  // The reply to a request: flushes, then waits at most `timeout` for it on
  // the connection's descriptor. Null on an X error, a lost connection or a
  // timeout; a timeout marks the connection lost, so every later wait on it
  // fails at once and its owner connects again. Any thread.
  //   auto r = conn.reply<xcb_query_pointer_reply_t>(xcb_query_pointer(c, root));
  template <typename R, typename Cookie>
  Reply<R> reply(Cookie cookie, std::chrono::milliseconds timeout = kReplyTimeout) {
    return Reply<R>(static_cast<R*>(waitForReply(cookie.sequence, timeout)));
  }
  // The same for a checked request without a reply: true when it succeeded.
  bool check(xcb_void_cookie_t cookie, std::chrono::milliseconds timeout = kReplyTimeout);
  xcb_connection_t* get() const { return conn_; }
  xcb_window_t root() const { return root_; }
  xcb_screen_t* screen() const { return screen_; }
  int fd() const { return conn_ ? xcb_get_file_descriptor(conn_) : -1; }

  // Interned once and cached; XCB_ATOM_NONE when the server cannot answer.
  xcb_atom_t atom(std::string_view name);
  std::string atomName(xcb_atom_t atom);

  // Whether an extension is present on the server (its first event code in
  // `firstEvent`, when asked for). Asked once per connection, with a bound.
  bool hasExtension(xcb_extension_t* ext, std::uint8_t* firstEvent = nullptr);

 private:
  void* waitForReply(unsigned int sequence, std::chrono::milliseconds timeout);

  xcb_connection_t* conn_ = nullptr;
  std::atomic<bool> stalled_{false};
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  std::mutex atomsMutex_;
  std::unordered_map<std::string, xcb_atom_t> atoms_;
  struct Extension {
    bool present = false;
    std::uint8_t firstEvent = 0;
  };
  std::mutex extensionsMutex_;
  std::unordered_map<xcb_extension_t*, Extension> extensions_;
};

}  // namespace corvane::platform::x11
