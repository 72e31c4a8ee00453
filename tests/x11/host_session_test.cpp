// The reference host with the real agent and gate on a private X server, as
// a browser sees it: the door (token, Origin, one viewer), the picture, input
// through the gate, and the end of the session when the viewer leaves.

#include "agent/base64.hpp"
#include "tests/support/process.hpp"
#include "tests/x11/agent_session.hpp"
#include "tests/x11/test_window.hpp"
#include "tests/x11/ws_client.hpp"
#include "tests/x11/xvfb.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fstream>
#include <thread>

namespace corvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;


// The children of `pid` that run `name`.
int childrenNamed(pid_t pid, const std::string& name) {
  int found = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::string comm = line.substr(open + 1, close - open - 1);
    int ppid = 0;
    char state = 0;
    std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid);
    if (ppid == pid && comm == name.substr(0, 15) && state != 'Z') ++found;
  }
  ::closedir(d);
  return found;
}

class HostOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host is built only where RESTinio is installed (scripts/setup).
    if (::access((std::string(CORVANE_BIN_DIR) + "/corvane_host").c_str(), X_OK) != 0)
      GTEST_SKIP() << "corvane_host is not built";
  }

  void start(std::vector<std::string> extra) {
    ASSERT_TRUE(xvfb_.running());
    port_ = testing::freePort();
    std::vector<std::string> args = {"--port", std::to_string(port_), "--agent",
                                     std::string(CORVANE_BIN_DIR) + "/CorvaneNative", "--gate",
                                     std::string(CORVANE_BIN_DIR) + "/corvane_policy"};
    args.insert(args.end(), extra.begin(), extra.end());
    host_ = std::make_unique<testing::ChildProcess>(std::string(CORVANE_BIN_DIR) + "/corvane_host",
                                                    testing::SpawnOptions{args, {}});
    auto url = host_->readStdoutLine(10s);
    ASSERT_TRUE(url) << host_->stderrText();
    std::string prefix = "http://127.0.0.1:" + std::to_string(port_) + "/?token=";
    ASSERT_EQ(url->rfind(prefix, 0), 0u) << *url;
    token_ = url->substr(prefix.size());
    ASSERT_EQ(token_.size(), 32u);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Opens the viewer's socket and waits for the session and the first frame.
  void view(testing::WsClient& ws) {
    ASSERT_EQ(ws.connect(port_, "/ws?token=" + token_, origin()), 101);
    bool session = false, frame = false;
    for (int i = 0; i < 50 && !(session && frame); ++i) {
      auto m = ws.next(10s);
      ASSERT_TRUE(m) << host_->stderrText();
      if (m->binary) {
        frame_ = m->data;
        frame = true;
      } else if (json::parse(m->data)["type"] == "session") {
        session = true;
      }
    }
    ASSERT_TRUE(session && frame);
  }

  // The next text message of `type`, binary ones skipped.
  std::optional<json> nextOf(testing::WsClient& ws, const std::string& type, std::chrono::milliseconds t = 5s) {
    auto deadline = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = ws.next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!m) return std::nullopt;
      if (m->binary) continue;
      auto j = json::parse(m->data, nullptr, false);
      if (j.is_object() && j.value("type", "") == type) return j;
    }
    return std::nullopt;
  }

  bool agentGone(std::chrono::milliseconds t) {
    auto deadline = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < deadline) {
      if (childrenNamed(host_->pid(), "CorvaneNative") == 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  testing::Xvfb xvfb_{1280, 720};
  testing::TestClient client_;
  std::unique_ptr<testing::ChildProcess> host_;
  int port_ = 0;
  std::string token_;
  std::string frame_;
};

TEST_F(HostOnX11, AWrongTokenGets403AndStartsNoAgent) {
  start({"--allow-input"});
  for (std::string target : std::vector<std::string>{"/", "/?token=", "/?token=" + std::string(32, '0'), "/ws?token=abc",
                             "/?token=" + token_.substr(0, 31), "/?token=" + token_ + "0"}) {
    EXPECT_EQ(testing::httpGet(port_, target).status, 403) << target;
  }
  testing::WsClient ws;
  EXPECT_EQ(ws.connect(port_, "/ws?token=" + token_.substr(1) + "x", origin()), 403);
  EXPECT_EQ(childrenNamed(host_->pid(), "CorvaneNative"), 0);

  auto page = testing::httpGet(port_, "/?token=" + token_);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("createImageBitmap"), std::string::npos);
  EXPECT_EQ(childrenNamed(host_->pid(), "CorvaneNative"), 0) << "the page alone starts nothing";
}

TEST_F(HostOnX11, TheSocketChecksOriginAndTakesOneViewerAtATime) {
  start({});
  for (std::string bad : std::vector<std::string>{"", "http://evil.example", "http://127.0.0.1:1", "https://127.0.0.1:" + std::to_string(port_)}) {
    testing::WsClient ws;
    EXPECT_EQ(ws.connect(port_, "/ws?token=" + token_, bad), 403) << bad;
  }
  EXPECT_EQ(childrenNamed(host_->pid(), "CorvaneNative"), 0);

  testing::WsClient first;
  view(first);
  testing::WsClient second;
  EXPECT_EQ(second.connect(port_, "/ws?token=" + token_, origin()), 409);
  auto page = testing::httpGet(port_, "/?token=" + token_);
  EXPECT_EQ(page.status, 409);
  EXPECT_NE(page.body.find("already in use"), std::string::npos);
}

TEST_F(HostOnX11, TheViewerSeesTheDesktopAndItsClicksLandWhereTheyPoint) {
  std::uint32_t window = client_.createWindow(100, 100, 400, 300, 0x20c040);
  client_.focus(window);
  client_.sync();
  start({"--allow-input"});
  testing::WsClient ws;
  view(ws);
  // The picture: the window's colour where the window is, in a frame that
  // shows the latest screen (a frame may predate the window's first paint).
  std::optional<testing::DecodedFrame> picture;
  for (int i = 0; i < 20; ++i) {
    std::vector<std::uint8_t> bytes(frame_.begin(), frame_.end());
    picture = testing::decodeFrame(json{{"type", "frame"}, {"jpeg", base64Encode(bytes)}});
    ASSERT_TRUE(picture);
    if (testing::near(picture->rgbAt(300, 250), 0x20c040)) break;
    client_.fill(window, 0x20c040);
    auto m = ws.next(2s);
    while (m && !m->binary) m = ws.next(2s);
    if (m) frame_ = m->data;
  }
  EXPECT_EQ(picture->width, 1280);
  EXPECT_EQ(picture->height, 720);
  EXPECT_TRUE(testing::near(picture->rgbAt(300, 250), 0x20c040));

  // A click at pixel (300, 200) of the picture, sent as pixel / (width - 1).
  ws.sendText(json{{"type", "pointer"}, {"x", 300.0 / 1279}, {"y", 200.0 / 719}, {"button", 0}, {"action", "down"}}.dump());
  ws.sendText(json{{"type", "pointer"}, {"x", 300.0 / 1279}, {"y", 200.0 / 719}, {"button", 0}, {"action", "up"}}.dump());
  auto press = client_.waitFor([](const xcb_generic_event_t& e) { return (e.response_type & 0x7f) == XCB_BUTTON_PRESS; });
  ASSERT_TRUE(press);
  auto* p = reinterpret_cast<xcb_button_press_event_t*>(press.get());
  EXPECT_EQ(p->event_x, 200);
  EXPECT_EQ(p->event_y, 100);
  // A key by its KeyboardEvent.code name.
  ws.sendText(R"({"type":"key","code":"KeyA","action":"down"})");
  ws.sendText(R"({"type":"key","code":"KeyA","action":"up"})");
  EXPECT_TRUE(client_.waitFor([](const xcb_generic_event_t& e) { return (e.response_type & 0x7f) == XCB_KEY_PRESS; }));
  // The wheel: 100 pixels down is one click of X button 5.
  ws.sendText(R"({"type":"wheel","delta":100})");
  auto wheel = client_.waitFor([](const xcb_generic_event_t& e) {
    return (e.response_type & 0x7f) == XCB_BUTTON_PRESS && reinterpret_cast<const xcb_button_press_event_t&>(e).detail >= 4;
  });
  ASSERT_TRUE(wheel);
  EXPECT_EQ(reinterpret_cast<xcb_button_press_event_t*>(wheel.get())->detail, 5);
}

TEST_F(HostOnX11, WithoutTheInputGrantNothingReachesXAndTheViewerIsTold) {
  std::uint32_t window = client_.createWindow(100, 100, 400, 300, 0x808080);
  client_.focus(window);
  start({});
  testing::WsClient ws;
  view(ws);
  ws.sendText(json{{"type", "pointer"}, {"x", 0.25}, {"y", 0.25}, {"button", 0}, {"action", "down"}}.dump());
  ws.sendText(json{{"type", "pointer"}, {"x", 0.25}, {"y", 0.25}, {"button", 0}, {"action", "up"}}.dump());
  ws.sendText(R"({"type":"key","code":"KeyA","action":"down"})");
  auto denied = nextOf(ws, "denied");
  ASSERT_TRUE(denied);
  EXPECT_EQ((*denied)["what"], "input");
  EXPECT_FALSE(client_.waitFor(
      [](const xcb_generic_event_t& e) {
        auto t = e.response_type & 0x7f;
        return t == XCB_BUTTON_PRESS || t == XCB_KEY_PRESS;
      },
      500ms));
}

TEST_F(HostOnX11, AfterTheAgentLostItsXServerTheViewersNextChoiceBringsThePictureBack) {
  start({});
  testing::WsClient ws;
  view(ws);
  // The agent finds its X server gone and says so; the page is told.
  xvfb_.kill();
  auto error = nextOf(ws, "error", 20s);
  ASSERT_TRUE(error) << host_->stderrText();
  EXPECT_EQ((*error)["code"], -3805);
  ASSERT_TRUE(xvfb_.restart());

  // The page's next choice, a quality, brings a picture at it. When the new
  // server's display has a new identifier, the choice meets the failed
  // stream's display gone (another "error"); once the agent has seen the
  // new display ("monitors"), the next choice brings the picture.
  ASSERT_TRUE(ws.sendText(R"({"type":"quality","quality":"performance"})"));
  std::optional<testing::DecodedFrame> picture;
  bool failedOnce = false, chosenAgain = false;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!picture && std::chrono::steady_clock::now() < deadline) {
    ws.sendText(R"({"type":"heartbeat"})");
    auto m = ws.next(1s);
    if (!m) continue;
    if (!m->binary) {
      const auto type = json::parse(m->data, nullptr, false).value("type", "");
      if (type == "error") {
        ASSERT_FALSE(failedOnce) << m->data;
        failedOnce = true;
      } else if (type == "monitors" && failedOnce && !chosenAgain) {
        ASSERT_TRUE(ws.sendText(R"({"type":"quality","quality":"performance"})"));
        chosenAgain = true;
      }
      continue;
    }
    std::vector<std::uint8_t> bytes(m->data.begin(), m->data.end());
    picture = testing::decodeFrame(json{{"type", "frame"}, {"jpeg", base64Encode(bytes)}});
  }
  ASSERT_TRUE(picture) << "no picture after the choice";
  EXPECT_EQ(picture->width, 960);
  EXPECT_EQ(picture->height, 540);
}

TEST_F(HostOnX11, LeavingOrMisbehavingEndsTheSessionAndTheNextViewerGetsIn) {
  start({"--allow-input", "--viewer-timeout-ms", "2500"});
  {
    testing::WsClient ws;
    view(ws);
    EXPECT_EQ(childrenNamed(host_->pid(), "CorvaneNative"), 1);
    ws.close();  // the tab is closed
  }
  EXPECT_TRUE(agentGone(5s));

  // A message the page never sends: disconnected, agent stopped, host alive.
  for (auto [opcode, payload] : {std::pair<unsigned char, std::string>{0x1, "not json"},
                                 {0x1, R"({"type":"stop"})"},
                                 {0x2, "binary"},
                                 {0x1, std::string(8000, ' ')}}) {
    testing::WsClient ws;
    view(ws);
    ws.sendFrame(opcode, payload);
    EXPECT_TRUE(ws.closedByPeer(5s)) << payload.substr(0, 20);
    EXPECT_TRUE(agentGone(5s));
  }

  // A frame that claims three gigabytes: refused on its header, before
  // anything is reserved for it.
  {
    testing::WsClient ws;
    view(ws);
    ws.sendRaw(std::string("\x81\xff\x00\x00\x00\x00\xc0\x00\x00\x00\x01\x02\x03\x04", 14) + "xxxx");
    EXPECT_TRUE(ws.closedByPeer(5s));
    EXPECT_TRUE(agentGone(5s));
  }

  // A browser that goes silent (no heartbeat) is let go too.
  testing::WsClient silent;
  view(silent);
  auto ended = nextOf(silent, "ended", 6s);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["message"], "The viewer went silent.");
  EXPECT_TRUE(agentGone(5s));
  EXPECT_FALSE(host_->waitForExit(10ms)) << "the host keeps running";
}

// A TLS client on 127.0.0.1 that trusts any certificate (the test's own,
// made for this run); every read waits at most `timeout`.
class TlsClient {
 public:
  ~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool connect(int port, std::chrono::milliseconds timeout = 5s) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }
  bool write(const std::string& bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  // The HTTP status of the answer to `request`, 0 when none came.
  int request(const std::string& request) {
    if (!write(request)) return 0;
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    return in.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(in.c_str() + 9) : 0;
  }
  // True when the peer ended the connection; false when it just stayed silent.
  bool closedByPeer() {
    char buf[4096];
    for (;;) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) continue;  // whatever the host said before it closed
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_ZERO_RETURN) return true;
      if (e == SSL_ERROR_SYSCALL) return errno != EAGAIN && errno != EWOULDBLOCK;
      return e == SSL_ERROR_SSL;
    }
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

TEST_F(HostOnX11, OverTlsAFrameClaimingGigabytesIsRefusedAndTheHostStaysUp) {
  // A certificate for this run only.
  auto dir = std::filesystem::temp_directory_path() / ("corvane-host-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  auto made = testing::runProcess("/usr/bin/openssl", "",
                                  testing::SpawnOptions{{"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                                         "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                                                         "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert},
                                                        {}},
                                  20s);
  ASSERT_TRUE(made.exit && made.exit->exitedWith(0)) << made.err;
  ASSERT_TRUE(xvfb_.running());
  port_ = testing::freePort();
  host_ = std::make_unique<testing::ChildProcess>(
      std::string(CORVANE_BIN_DIR) + "/corvane_host",
      testing::SpawnOptions{{"--port", std::to_string(port_), "--cert", cert, "--key", key, "--agent",
                             std::string(CORVANE_BIN_DIR) + "/CorvaneNative", "--gate",
                             std::string(CORVANE_BIN_DIR) + "/corvane_policy"},
                            {}});
  auto url = host_->readStdoutLine(10s);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(url) << host_->stderrText();
  std::string prefix = "https://127.0.0.1:" + std::to_string(port_) + "/?token=";
  ASSERT_EQ(url->rfind(prefix, 0), 0u) << *url;
  token_ = url->substr(prefix.size());
  std::string origin = "https://127.0.0.1:" + std::to_string(port_);
  auto upgrade = "GET /ws?token=" + token_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\nOrigin: " + origin + "\r\n\r\n";
  {
    TlsClient c;
    ASSERT_TRUE(c.connect(port_));
    ASSERT_EQ(c.request(upgrade), 101);
    // Three gigabytes claimed on the header, and a few bytes of them sent.
    ASSERT_TRUE(c.write(std::string("\x82\xff\x00\x00\x00\x00\xc0\x00\x00\x00\x01\x02\x03\x04", 14) + "xxxx"));
    EXPECT_TRUE(c.closedByPeer()) << "the connection is dropped on the header";
  }
  EXPECT_TRUE(agentGone(5s));
  EXPECT_FALSE(host_->waitForExit(10ms)) << "the host keeps running";
  // The next viewer gets in; the door still holds.
  TlsClient next;
  ASSERT_TRUE(next.connect(port_));
  EXPECT_EQ(next.request(upgrade), 101);
  TlsClient wrong;
  ASSERT_TRUE(wrong.connect(port_));
  EXPECT_EQ(wrong.request("GET /?token=" + std::string(32, '0') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), 403);
}

TEST(HostOptions, AnotherAddressNeedsTls) {
  if (::access((std::string(CORVANE_BIN_DIR) + "/corvane_host").c_str(), X_OK) != 0)
    GTEST_SKIP() << "corvane_host is not built";
  auto r = testing::runProcess(std::string(CORVANE_BIN_DIR) + "/corvane_host", "",
                               testing::SpawnOptions{{"--listen", "0.0.0.0", "--port", "1"}, {}}, 5s);
  ASSERT_TRUE(r.exit);
  EXPECT_NE(r.exit->code, 0);
  EXPECT_NE(r.err.find("needs --cert and --key"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
}

}  // namespace
}  // namespace corvane
