#pragma once
// The server library's sockets with a FrameGuard on what they read: a read
// that breaks a bound completes with an error instead of its bytes, and the
// library closes the connection.

#include "host/core/frame_guard.hpp"

#include <restinio/all.hpp>

#include <memory>

namespace corvane::host {

template <typename Socket>
class Guarded : public Socket {
 public:
  using Socket::Socket;
  Guarded(Guarded&&) = default;
  Guarded& operator=(Guarded&&) = default;

  template <typename Buffers, typename Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    // Made on first use: the library moves sockets out of its accept pool
    // and reuses the moved-from ones, which must start with a fresh guard.
    if (!guard_) guard_ = std::make_shared<FrameGuard>();
    return Socket::async_read_some(
        buffers, [guard = guard_, buffers, h = std::forward<Handler>(handler)](const asio::error_code& ec,
                                                                              std::size_t n) mutable {
          if (!ec && n) {
            std::size_t left = n;
            for (auto it = asio::buffer_sequence_begin(buffers); left && it != asio::buffer_sequence_end(buffers);
                 ++it) {
              asio::const_buffer b(*it);
              std::size_t take = b.size() < left ? b.size() : left;
              if (!guard->feed(static_cast<const unsigned char*>(b.data()), take)) {
                h(asio::error::make_error_code(asio::error::message_size), 0);
                return;
              }
              left -= take;
            }
          }
          h(ec, n);
        });
  }

 private:
  std::shared_ptr<FrameGuard> guard_;
};

using GuardedTcp = Guarded<asio::ip::tcp::socket>;

}  // namespace corvane::host
