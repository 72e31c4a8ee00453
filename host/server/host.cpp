#include "host/server/host.hpp"

#include "host/core/agent_packet.hpp"
#include "host/core/outbox.hpp"
#include "host/core/picture_keeper.hpp"
#include "host/core/token.hpp"
#include "host/core/viewer_message.hpp"
#include "host/server/child.hpp"
#include "host/server/guarded_socket.hpp"
#include "host/server/page.hpp"

#include <restinio/all.hpp>
#include <restinio/tls.hpp>
#include <restinio/websocket/websocket.hpp>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <list>
#include <memory>
#include <optional>
#include <utility>

namespace corvane::host {

namespace rws = restinio::websocket::basic;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

bool parseOptions(const std::vector<std::string>& args, Options& o, std::string& error) {
  std::string self;
  {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
      self.assign(buf, static_cast<std::size_t>(n));
      self = self.substr(0, self.rfind('/'));
    }
  }
  o.agent = self + "/CorvaneNative";
  o.gate = self + "/corvane_policy";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        error = a + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--listen") {
      if (!value(o.address)) return false;
    } else if (a == "--port") {
      if (!value(v)) return false;
      char* end = nullptr;
      long p = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || p < 1 || p > 65535) {
        error = "bad port " + v;
        return false;
      }
      o.port = static_cast<unsigned short>(p);
    } else if (a == "--cert") {
      if (!value(o.cert)) return false;
    } else if (a == "--key") {
      if (!value(o.key)) return false;
    } else if (a == "--agent") {
      if (!value(o.agent)) return false;
    } else if (a == "--gate") {
      if (!value(o.gate)) return false;
    } else if (a == "--quality") {
      if (!value(o.quality)) return false;
      if (o.quality != "quality" && o.quality != "balanced" && o.quality != "performance") {
        error = "bad quality " + o.quality;
        return false;
      }
    } else if (a == "--lifetime") {
      if (!value(v)) return false;
      char* end = nullptr;
      unsigned long long s = std::strtoull(v.c_str(), &end, 10);
      if (v.empty() || *end || s > 10800) {
        error = "the lifetime is whole seconds, at most 10800";
        return false;
      }
      o.grants.lifetimeSeconds = s;
    } else if (a == "--allow-input") {
      o.grants.input = true;
    } else if (a == "--allow-clipboard") {
      o.grants.clipboard = true;
    } else if (a == "--allow-audio") {
      o.grants.audio = true;
    } else if (a == "--viewer-timeout-ms") {
      if (!value(v)) return false;
      o.viewerTimeoutMs = std::atoi(v.c_str());
      if (o.viewerTimeoutMs < 500) {
        error = "bad viewer timeout";
        return false;
      }
    } else {
      error = "unknown option " + a;
      return false;
    }
  }
  asio::error_code ec;
  auto addr = asio::ip::make_address(o.address, ec);
  if (ec) {
    error = "bad address " + o.address;
    return false;
  }
  // The token in the URL is the only thing between the network and this
  // desktop: off this machine it must never travel in clear text.
  if (!addr.is_loopback() && (o.cert.empty() || o.key.empty())) {
    error = "listening on " + o.address + " needs --cert and --key (TLS)";
    return false;
  }
  if (o.cert.empty() != o.key.empty()) {
    error = "--cert and --key go together";
    return false;
  }
  return true;
}

namespace {

// Agent lines longer than this are a fault (a 4K frame at top quality is a
// few megabytes of Base64).
constexpr std::size_t kMaxAgentLine = 48 * 1024 * 1024;
// Commands the agent has not read yet beyond this mean it is stuck.
constexpr std::size_t kMaxAgentBacklog = 1024 * 1024;
// Questions the gate has not answered beyond this: input is refused.
constexpr std::size_t kMaxGateBacklog = 4096;
// The gate answers in microseconds; a question still waiting after this
// means it is hung, and it is treated as gone.
constexpr std::chrono::milliseconds kGateAnswerBound(2000);

struct Session {
  std::uint64_t number = 0;
  rws::ws_handle_t ws;
  std::unique_ptr<Child> agent;
  Outbox outbox;
  Clock::time_point lastHeard = Clock::now();
  bool approved = false;
  bool ended = false;
  bool deniedShown = false;
  // Whether the agent captures computer audio: the gate allowed it when the
  // agent was started (and is asked again before a stream is started anew).
  bool audio = false;
  PictureKeeper picture{false, "balanced"};
  // A start of the picture waits for the gate's word on audio; the newest
  // choice of display or quality made meanwhile goes with it.
  bool pictureAsked = false;
  std::optional<ViewerAction> pictureChoice;
};

class Host {
 public:
  Host(asio::io_context& io, const Options& o) : io_(io), opt_(o), gateSession_(""), tick_(io), signals_(io) {}

  bool start() {
    token_ = makeToken();
    if (token_.size() != 32) {
      std::fprintf(stderr, "corvane_host: no randomness from the kernel\n");
      return false;
    }
    gate_ = std::make_unique<Child>(io_, std::vector<std::string>{opt_.gate});
    if (!gate_->running()) {
      std::fprintf(stderr, "corvane_host: cannot start the gate %s\n", opt_.gate.c_str());
      return false;
    }
    gate_->readLines(
        1024, [this](std::string_view line) { gateSession_.answer(std::string(line)); },
        [this] { gateLost("The gate stopped."); });
    signals_.add(SIGINT);
    signals_.add(SIGTERM);
    signals_.async_wait([this](asio::error_code ec, int) {
      if (!ec) shutdown();
    });
    scheduleTick();
    return true;
  }

  const std::string& token() const { return token_; }
  bool tls() const { return !opt_.cert.empty(); }
  std::function<void()> stopServer;

  // --- HTTP ---------------------------------------------------------------

  template <typename Traits, typename Req>
  restinio::request_handling_status_t handle(Req req) {
    const auto& h = req->header();
    auto query = queryValue(h.query(), "token");
    if (!query || !tokenEquals(token_, *query)) return reply(req, restinio::status_forbidden(), "Forbidden\n");
    if (h.method() != restinio::http_method_get()) return reply(req, restinio::status_method_not_allowed(), "");
    std::string_view path = h.path();
    if (path == "/") {
      if (session_) return reply(req, restinio::status_conflict(), kInUsePage, "text/html; charset=utf-8");
      return reply(req, restinio::status_ok(), kPage, "text/html; charset=utf-8");
    }
    if (path == "/ws") {
      if (h.connection() != restinio::http_connection_header_t::upgrade)
        return reply(req, restinio::status_bad_request(), "Bad request\n");
      std::string origin{h.get_field_or(restinio::http_field::origin, "")};
      std::string hostField{h.get_field_or(restinio::http_field::host, "")};
      if (!originMatches(origin, hostField, tls())) return reply(req, restinio::status_forbidden(), "Forbidden\n");
      if (session_) return reply(req, restinio::status_conflict(), "This desktop is already in use.\n");
      if (!gateUp_) return reply(req, restinio::status_service_unavailable(), "The gate is not running.\n");
      auto s = std::make_shared<Session>();
      s->number = ++sessions_;
      std::weak_ptr<Session> weak = s;
      try {
        s->ws = rws::upgrade<Traits>(*req, rws::activation_t::immediate,
                                     [this, weak](rws::ws_handle_t, rws::message_handle_t m) {
                                       if (auto s = weak.lock()) onViewerMessage(s, *m);
                                     });
      } catch (const std::exception&) {
        return restinio::request_rejected();
      }
      session_ = s;
      beginSession(s);
      return restinio::request_accepted();
    }
    return reply(req, restinio::status_not_found(), "Not found\n");
  }

  template <typename Req>
  restinio::request_handling_status_t reply(Req& req, restinio::http_status_line_t status, std::string_view body,
                                            const char* type = "text/plain; charset=utf-8") {
    return req->create_response(std::move(status))
        .append_header(restinio::http_field::content_type, type)
        .append_header(restinio::http_field::cache_control, "no-store")
        .append_header("Referrer-Policy", "no-referrer")
        .append_header("X-Frame-Options", "DENY")
        .append_header("X-Content-Type-Options", "nosniff")
        .append_header("Content-Security-Policy",
                       "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                       "img-src blob: data:; connect-src 'self'; frame-ancestors 'none'")
        .connection_close()
        .set_body(std::string(body))
        .done();
  }

 private:
  // --- one viewing session ------------------------------------------------

  void beginSession(const std::shared_ptr<Session>& s) {
    gateSession_.restart(GateSession::newSessionId());
    std::weak_ptr<Session> weak = s;
    gate_->write(gateSession_.approve(opt_.grants, [this, weak](bool ok) {
      auto s = weak.lock();
      if (!s || s->ended) return;
      if (!ok) {
        endSession(s, gateUp_ ? "The gate refused this session." : gateLostReason_);
        return;
      }
      s->approved = true;
      if (!opt_.grants.audio) {
        launchAgent(s, false);
        return;
      }
      // Sound is a capability of its own: asked once, before it is turned on.
      gate_->write(gateSession_.permit("audio", [this, weak](bool allowed) {
        auto s = weak.lock();
        if (!s || s->ended) return;
        if (!allowed) toPage(s, json{{"type", "denied"}, {"what", "audio"}});
        launchAgent(s, allowed);
      }));
    }));
  }

  void launchAgent(const std::shared_ptr<Session>& s, bool audio) {
    s->agent = std::make_unique<Child>(io_, std::vector<std::string>{opt_.agent});
    if (!s->agent->running()) {
      endSession(s, "The agent could not be started.");
      return;
    }
    s->audio = audio;
    s->picture = PictureKeeper(opt_.grants.input, opt_.quality);
    toPage(s, json{{"type", "session"}, {"control", opt_.grants.input}, {"audio", audio}, {"quality", opt_.quality}});
    s->agent->write(s->picture.startLine(audio));
    std::weak_ptr<Session> weak = s;
    s->agent->readLines(
        kMaxAgentLine,
        [this, weak](std::string_view line) {
          auto s = weak.lock();
          if (!s || s->ended) return;
          AgentPacket packet = AgentPacket::Other;
          auto m = fromAgentLine(line, &packet);
          if (!m) return;
          if (packet == AgentPacket::Frame) s->picture.sawFrame();
          if (packet == AgentPacket::Error) s->picture.sawError();
          if (!s->outbox.push(std::move(*m))) {
            later(s, "The browser stopped reading.");
            return;
          }
          pump(s);
        },
        [this, weak] {
          if (auto s = weak.lock()) later(s, "The agent stopped.");
        });
  }

  void onViewerMessage(const std::shared_ptr<Session>& s, const rws::message_t& m) {
    if (s->ended) return;
    switch (m.opcode()) {
      case rws::opcode_t::text_frame:
        // The page sends each message in one frame; the first piece of a
        // longer one is not a command by itself.
        if (m.final_flag() != rws::final_frame) {
          later(s, "The browser sent a message this host does not take.");
          return;
        }
        break;
      case rws::opcode_t::ping_frame:
        s->lastHeard = Clock::now();
        // Through the outbox, which keeps only the newest answer waiting.
        s->outbox.push(OutMessage{OutMessage::Kind::Pong, false, m.payload()});
        pump(s);
        return;
      case rws::opcode_t::pong_frame:
        s->lastHeard = Clock::now();
        return;
      case rws::opcode_t::connection_close_frame:
        later(s, "");
        return;
      default:
        later(s, "The browser sent a message this host does not take.");
        return;
    }
    auto action = parseViewerMessage(m.payload());
    if (!action) {
      later(s, "The browser sent a malformed message.");
      return;
    }
    s->lastHeard = Clock::now();
    using K = ViewerAction::Kind;
    if (action->kind == K::Heartbeat) return;
    if (!s->agent) return;  // not started yet: nothing to steer
    // What the picture shows is the viewer's choice, not input to the desktop.
    if (action->kind == K::Cursor) {
      s->agent->write(std::move(action->agentLine));
      return;
    }
    if (action->kind == K::Monitor || action->kind == K::Quality) {
      choosePicture(s, std::move(*action));
      return;
    }
    // Input and the advanced switches: the gate decides each one, in order.
    // Without a gate nothing is allowed.
    if (!gateUp_ || gateSession_.waiting() > kMaxGateBacklog) {
      showDenied(s);
      return;
    }
    std::weak_ptr<Session> weak = s;
    gate_->write(gateSession_.permit("input", [this, weak, line = std::move(action->agentLine)](bool ok) mutable {
      auto s = weak.lock();
      if (!s || s->ended || !s->agent) return;
      if (ok) {
        s->agent->write(std::move(line));
        s->deniedShown = false;
      } else {
        showDenied(s);
      }
    }));
  }

  // A display or quality for the picture. After the agent gave up on its
  // stream, it goes behind a start of the stream (see PictureKeeper), and a
  // start with computer audio turns the sound on again: the gate is asked
  // first, as when the agent was started.
  void choosePicture(const std::shared_ptr<Session>& s, ViewerAction action) {
    s->picture.chose(action);
    if (s->pictureAsked) {
      s->pictureChoice = std::move(action);
      return;
    }
    if (!s->picture.lost() || !s->audio) {
      s->agent->write(s->picture.linesFor(action, false));
      return;
    }
    if (!gateUp_ || gateSession_.waiting() > kMaxGateBacklog) {
      soundAllowed(s, false);
      s->agent->write(s->picture.linesFor(action, false));
      return;
    }
    s->pictureAsked = true;
    s->pictureChoice = std::move(action);
    std::weak_ptr<Session> weak = s;
    gate_->write(gateSession_.permit("audio", [this, weak](bool allowed) {
      auto s = weak.lock();
      if (!s || s->ended || !s->agent) return;
      s->pictureAsked = false;
      soundAllowed(s, allowed);
      if (auto choice = std::exchange(s->pictureChoice, std::nullopt)) {
        s->agent->write(s->picture.linesFor(*choice, allowed));
      }
    }));
  }

  void soundAllowed(const std::shared_ptr<Session>& s, bool allowed) {
    if (allowed || !s->audio) return;
    s->audio = false;
    toPage(s, json{{"type", "denied"}, {"what", "audio"}});
  }

  void showDenied(const std::shared_ptr<Session>& s) {
    if (s->deniedShown) return;
    s->deniedShown = true;
    toPage(s, json{{"type", "denied"}, {"what", "input"}});
  }

  void toPage(const std::shared_ptr<Session>& s, const json& j) {
    if (!s->outbox.push(OutMessage{OutMessage::Kind::Other, false, j.dump()})) {
      later(s, "The browser stopped reading.");
      return;
    }
    pump(s);
  }

  void pump(const std::shared_ptr<Session>& s) {
    while (!s->ended) {
      auto m = s->outbox.next();
      if (!m) return;
      auto kind = m->kind;
      auto bytes = m->payload.size();
      std::weak_ptr<Session> weak = s;
      auto op = kind == OutMessage::Kind::Pong ? rws::opcode_t::pong_frame
                : m->binary                     ? rws::opcode_t::binary_frame
                                                : rws::opcode_t::text_frame;
      bool ok = send(s, op, std::move(m->payload),
                     [this, weak, kind, bytes](const asio::error_code& ec) {
                       auto s = weak.lock();
                       if (!s) return;
                       s->outbox.written(kind, bytes);
                       if (ec) {
                         later(s, "");
                         return;
                       }
                       pump(s);
                     });
      if (!ok) return;
    }
  }

  bool send(const std::shared_ptr<Session>& s, rws::opcode_t op, std::string payload,
            restinio::write_status_cb_t done = {}) {
    if (!s->ws) return false;
    try {
      s->ws->send_message(rws::final_frame, op, restinio::writable_item_t{std::move(payload)}, std::move(done));
      return true;
    } catch (const std::exception&) {
      later(s, "");
      return false;
    }
  }

  // Ends a session from outside the callback that noticed the reason, so no
  // object is destroyed under the code that is using it.
  void later(const std::shared_ptr<Session>& s, std::string reason) {
    std::weak_ptr<Session> weak = s;
    asio::post(io_, [this, weak, reason = std::move(reason)] {
      if (auto s = weak.lock()) endSession(s, reason);
    });
  }

  void endSession(const std::shared_ptr<Session>& s, const std::string& reason) {
    if (s->ended) return;
    if (!reason.empty() && s->ws) {
      // Said before the socket closes; lost if the browser is already gone.
      try {
        s->ws->send_message(rws::final_frame, rws::opcode_t::text_frame,
                            restinio::writable_item_t{json{{"type", "ended"}, {"message", reason}}.dump()});
      } catch (const std::exception&) {
      }
    }
    s->ended = true;
    if (gateUp_) gate_->write(gateSession_.revoke());
    if (s->agent) {
      Child* child = s->agent.get();
      retiring_.push_back(std::move(s->agent));
      auto it = std::prev(retiring_.end());
      child->stop(std::chrono::milliseconds(2000), [this, it](int) {
        asio::post(io_, [this, it] { retiring_.erase(it); });
      });
    }
    if (s->ws) {
      try {
        s->ws->send_message(rws::final_frame, rws::opcode_t::connection_close_frame,
                            restinio::writable_item_t{rws::status_code_to_bin(rws::status_code_t::normal_closure)});
      } catch (const std::exception&) {
      }
      s->ws->shutdown();
      s->ws.reset();
    }
    if (session_ == s) session_.reset();
  }

  void scheduleTick() {
    tick_.expires_after(std::chrono::seconds(1));
    tick_.async_wait([this](asio::error_code ec) {
      if (ec) return;
      tick();
      scheduleTick();
    });
  }

  // The gate died or hung: every question waiting is refused, it is ended
  // and reaped, and the viewing session ends with it. Nothing can be checked
  // any more: its lifetime would run on unchecked, and a key or button the
  // viewer holds could not be let go (its release needs the gate's yes),
  // while the agent lets go of all it holds when it stops.
  void gateLost(const char* reason) {
    if (!gateUp_) return;
    gateUp_ = false;
    gateLostReason_ = reason;
    gate_->stop(std::chrono::milliseconds(0));
    gateSession_.fail();
    if (session_ && !session_->ended) later(session_, reason);
  }

  void tick() {
    if (gateUp_ && gateSession_.overdue(kGateAnswerBound)) gateLost("The gate did not answer.");
    auto s = session_;
    if (!s || s->ended) return;
    if (Clock::now() - s->lastHeard > std::chrono::milliseconds(opt_.viewerTimeoutMs)) {
      endSession(s, "The viewer went silent.");
      return;
    }
    if (s->agent) {
      if (s->agent->unwritten() > kMaxAgentBacklog) {
        endSession(s, "The agent stopped reading commands.");
        return;
      }
      s->agent->write("{\"type\":\"heartbeat\"}\n");
    }
    // The gate forgets a session whose lifetime is over ("frame" is granted
    // to every session it still holds): the picture stops with it.
    if (s->approved && opt_.grants.lifetimeSeconds > 0 && gateUp_) {
      std::weak_ptr<Session> weak = s;
      gate_->write(gateSession_.permit("frame", [this, weak](bool held) {
        auto s = weak.lock();
        // A gate that died ends the session itself.
        if (!s || s->ended || held || !gateUp_) return;
        endSession(s, "The session's lifetime is over.");
      }));
    }
    toPage(s, json{{"type", "heartbeat"}});
  }

  void shutdown() {
    if (session_) endSession(session_, "The host is shutting down.");
    if (stopServer) stopServer();
    gate_->closeInput();
    waitForChildren(100);
  }

  void waitForChildren(int ticks) {
    if (retiring_.empty() || ticks <= 0) {
      io_.stop();
      return;
    }
    tick_.expires_after(std::chrono::milliseconds(25));
    tick_.async_wait([this, ticks](asio::error_code) { waitForChildren(ticks - 1); });
  }

  asio::io_context& io_;
  Options opt_;
  std::string token_;
  std::unique_ptr<Child> gate_;
  bool gateUp_ = true;
  std::string gateLostReason_;
  GateSession gateSession_;
  std::shared_ptr<Session> session_;
  std::list<std::unique_ptr<Child>> retiring_;
  std::uint64_t sessions_ = 0;
  asio::steady_timer tick_;
  asio::signal_set signals_;
};

template <typename Traits, typename Extra>
int serve(asio::io_context& io, Host& host, const Options& o, Extra&& extra) {
  restinio::http_server_t<Traits> server{
      restinio::external_io_context(io), [&](auto& settings) {
        settings.address(o.address)
            .port(o.port)
            .read_next_http_message_timelimit(std::chrono::seconds(10))
            .write_http_response_timelimit(std::chrono::seconds(10))
            .handle_request_timeout(std::chrono::seconds(10))
            .buffer_size(16 * 1024)
            .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}
                                          .max_url_size(2048)
                                          .max_field_name_size(256)
                                          .max_field_value_size(4096)
                                          .max_field_count(64)
                                          .max_body_size(4096))
            // Cursor positions, reports and answers to the page are small
            // messages that must not wait for the acknowledgement of the
            // last frame (Nagle), and a frame's last partial segment must
            // not either.
            .socket_options_setter([](restinio::socket_options_t& options) {
              asio::error_code ignored;
              options.set_option(asio::ip::tcp::no_delay(true), ignored);
            })
            .request_handler([&host](auto req) { return host.template handle<Traits>(std::move(req)); });
        extra(settings);
      }};
  try {
    server.open_sync();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvane_host: cannot listen on %s:%u: %s\n", o.address.c_str(), o.port, e.what());
    return 1;
  }
  host.stopServer = [&server] {
    try {
      server.close_sync();
    } catch (...) {
    }
  };
  std::string shown = o.address.find(':') != std::string::npos ? "[" + o.address + "]" : o.address;
  std::printf("%s://%s:%u/?token=%s\n", host.tls() ? "https" : "http", shown.c_str(), o.port, host.token().c_str());
  std::fflush(stdout);
  // A misbehaving browser must not take the host down: whatever escapes a
  // handler ends that handler, and the loop goes on.
  for (;;) {
    try {
      io.run();
      break;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "corvane_host: %s\n", e.what());
    }
  }
  host.stopServer = nullptr;
  return 0;
}

}  // namespace

int runHost(const Options& o) {
  ::signal(SIGPIPE, SIG_IGN);
  asio::io_context io(1);
  Host host(io, o);
  if (!host.start()) return 1;
  using Plain = restinio::traits_t<restinio::asio_timer_manager_t, restinio::null_logger_t,
                                   restinio::default_request_handler_t, restinio::noop_strand_t, GuardedTcp>;
  using Tls = restinio::traits_t<restinio::asio_timer_manager_t, restinio::null_logger_t,
                                 restinio::default_request_handler_t, restinio::noop_strand_t, GuardedTls>;
  if (!host.tls()) return serve<Plain>(io, host, o, [](auto&) {});
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  try {
    ctx.use_certificate_chain_file(o.cert);
    ctx.use_private_key_file(o.key, asio::ssl::context::pem);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvane_host: cannot load the certificate or key: %s\n", e.what());
    return 1;
  }
  return serve<Tls>(io, host, o, [&ctx](auto& settings) { settings.tls_context(std::move(ctx)); });
}

}  // namespace corvane::host
