#pragma once
// The server library's sockets with a FrameGuard on what they read: a read
// that breaks a bound completes with an error instead of its bytes, and the
// library closes the connection. On TLS the guard sits above the decryption,
// so it sees the same WebSocket bytes as on plain HTTP.

#include "host/core/frame_guard.hpp"

#include <restinio/all.hpp>
#include <restinio/tls.hpp>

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
using GuardedTls = Guarded<restinio::tls_socket_t>;

}  // namespace corvane::host

// The library finds a socket type's settings and accept pool by the exact
// type. The guarded TLS socket takes the TLS socket's: the same context
// setting, and a pool that builds each socket with that context. The
// handshake step is found for it as for its base.
namespace restinio {

template <typename Settings>
class socket_type_dependent_settings_t<Settings, corvane::host::GuardedTls>
    : public socket_type_dependent_settings_t<Settings, tls_socket_t> {
 protected:
  ~socket_type_dependent_settings_t() = default;

 public:
  socket_type_dependent_settings_t() = default;
  socket_type_dependent_settings_t(socket_type_dependent_settings_t&&) = default;
};

namespace impl {

template <>
class socket_supplier_t<corvane::host::GuardedTls> {
 protected:
  template <typename Settings>
  socket_supplier_t(Settings& settings, asio_ns::io_context& io)
      : context_{settings.giveaway_tls_context()}, io_{io} {
    sockets_.reserve(settings.concurrent_accepts_count());
    while (sockets_.size() < settings.concurrent_accepts_count()) sockets_.emplace_back(io_, context_);
  }
  virtual ~socket_supplier_t() = default;

  corvane::host::GuardedTls& socket(std::size_t i) { return sockets_.at(i); }

  corvane::host::GuardedTls move_socket(std::size_t i) {
    corvane::host::GuardedTls fresh{io_, context_};
    std::swap(fresh, sockets_.at(i));
    return fresh;
  }

  auto concurrent_accept_sockets_count() const { return sockets_.size(); }

 private:
  std::shared_ptr<asio_ns::ssl::context> context_;
  asio_ns::io_context& io_;
  std::vector<corvane::host::GuardedTls> sockets_;
};

}  // namespace impl
}  // namespace restinio
