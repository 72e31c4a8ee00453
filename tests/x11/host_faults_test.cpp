// The reference host when something goes wrong around it: an agent that
// dies, floods or talks nonsense, a gate that dies or never answers, a
// browser that sends what no page sends or stops reading, and the host
// itself told to end with a session running. Stand-in agents and gates are
// small shell scripts that record what they were sent and their pid, so a
// test can see what reached them and that they were reaped.

#include "tests/support/process.hpp"
#include "tests/x11/ws_client.hpp"
#include "tests/x11/xvfb.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBin = CORVANE_BIN_DIR;


// The children of `parent` running `name`, zombies included: a child that
// ended and was never reaped still counts.
std::vector<pid_t> childrenOf(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  DIR* d = ::opendir("/proc");
  if (!d) return found;
  while (dirent* e = ::readdir(d)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid);
    if (ppid == parent && line.substr(open + 1, close - open - 1) == name.substr(0, 15))
      found.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  ::closedir(d);
  return found;
}

// The children of `parent` running `name`, waiting up to `t` for one: a
// child the host has just forked goes by the host's name until its exec.
std::vector<pid_t> startedChildren(pid_t parent, const std::string& name, std::chrono::milliseconds t = 5s) {
  auto deadline = Clock::now() + t;
  auto found = childrenOf(parent, name);
  while (found.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    found = childrenOf(parent, name);
  }
  return found;
}

// True once `pid` no longer exists at all (neither running nor a zombie).
bool gone(pid_t pid, std::chrono::milliseconds t = 5s) {
  auto deadline = Clock::now() + t;
  do {
    if (::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0) return true;
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < deadline);
  return false;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the host sends on `fd` until it closes, `t` passes, or (with
// `headOnly`) the head of its answer is in.
std::string readUntilClosed(int fd, std::chrono::milliseconds t, bool* closed = nullptr, bool headOnly = false) {
  std::string in;
  auto deadline = Clock::now() + t;
  while (!headOnly || in.find("\r\n\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    in.append(buf, static_cast<std::size_t>(n));
  }
  return in;
}

class HostFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access((kBin + "/corvane_host").c_str(), X_OK) != 0) GTEST_SKIP() << "corvane_host is not built";
    dir_ = std::filesystem::temp_directory_path() /
           ("corvane-host-faults-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    host_.reset();
    if (dir_.empty()) return;
    // A stand-in the host started just before it went may still be noting
    // its pid here, and end only when its input closes: a few tries.
    std::error_code error;
    for (int tries = 0; tries < 50; ++tries) {
      std::filesystem::remove_all(dir_, error);
      if (!error) return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "cannot remove " << dir_ << ": " << error.message();
  }

  // A stand-in program: `body` runs under /bin/sh after it has noted its pid
  // in NAME.pids. The shell's own builtins only, or an exec at the end, so
  // that the pid noted is the one process the host must end.
  std::string script(const std::string& name, const std::string& body) {
    auto path = (dir_ / name).string();
    std::ofstream(path) << "#!/bin/sh\necho $$ >> \"$0.pids\"\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Records what it is sent in NAME.PID.in and ends when its input ends;
  // its output stays open (on another descriptor) and silent.
  std::string recordingAgent() { return script("agent", "exec cat 3>&1 > \"$0.$$.in\""); }

  // The pids `path` noted, in start order (waits up to `t` for `count`).
  std::vector<pid_t> pidsOf(const std::string& path, std::size_t count = 1, std::chrono::milliseconds t = 5s) {
    auto deadline = Clock::now() + t;
    std::vector<pid_t> pids;
    do {
      pids.clear();
      std::istringstream in(slurp(path + ".pids"));
      for (pid_t p; in >> p;) pids.push_back(p);
      if (pids.size() >= count) break;
      std::this_thread::sleep_for(20ms);
    } while (Clock::now() < deadline);
    return pids;
  }
  // What the agent with `pid` was sent so far.
  std::string sentTo(const std::string& agent, pid_t pid) { return slurp(agent + "." + std::to_string(pid) + ".in"); }

  void start(std::vector<std::string> extra, std::string agent = kBin + "/CorvaneNative",
             std::string gate = kBin + "/corvane_policy") {
    ASSERT_TRUE(xvfb_.running());
    port_ = testing::freePort();
    std::vector<std::string> args = {"--port", std::to_string(port_), "--agent", agent, "--gate", gate};
    args.insert(args.end(), extra.begin(), extra.end());
    host_ = std::make_unique<testing::ChildProcess>(kBin + "/corvane_host", testing::SpawnOptions{args, {}});
    auto url = host_->readStdoutLine(10s);
    ASSERT_TRUE(url) << host_->stderrText();
    auto at = url->find("?token=");
    ASSERT_NE(at, std::string::npos) << *url;
    token_ = url->substr(at + 7);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connect(testing::WsClient& ws) { return ws.connect(port_, "/ws?token=" + token_, origin()); }

  // The next text message of `type`, others skipped.
  std::optional<json> nextOf(testing::WsClient& ws, const std::string& type, std::chrono::milliseconds t = 5s) {
    auto deadline = Clock::now() + t;
    while (Clock::now() < deadline) {
      auto m = ws.next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!m) return std::nullopt;
      if (m->binary) continue;
      auto j = json::parse(m->data, nullptr, false);
      if (j.is_object() && j.value("type", "") == type) return j;
    }
    return std::nullopt;
  }

  // A viewer whose session has begun (the agent is started).
  void join(testing::WsClient& ws) {
    ASSERT_EQ(connect(ws), 101);
    ASSERT_TRUE(nextOf(ws, "session", 10s)) << host_->stderrText();
  }

  bool hostRuns() { return !host_->waitForExit(10ms); }

  // The session of `ws` ends within `t` with `message`, its agent (the one
  // stand-in `agent` started) is reaped within `reaped`, and the next viewer
  // gets in.
  void expectEndedAndNextJoins(testing::WsClient& ws, const std::string& agent, const std::string& message,
                               std::chrono::milliseconds t, std::chrono::milliseconds reaped = 5s) {
    auto pids = pidsOf(agent);
    ASSERT_EQ(pids.size(), 1u);
    auto ended = nextOf(ws, "ended", t);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["message"], message);
    EXPECT_TRUE(gone(pids[0], reaped));
    testing::WsClient next;
    join(next);
  }

  testing::Xvfb xvfb_{640, 480};
  std::filesystem::path dir_;
  std::unique_ptr<testing::ChildProcess> host_;
  int port_ = 0;
  std::string token_;
};

// --- the agent ---------------------------------------------------------------

TEST_F(HostFaults, AnAgentThatDiesIsToldInWordsAndTheNextViewerGetsAFreshOne) {
  start({"--allow-input"});
  testing::WsClient first;
  join(first);
  auto agents = startedChildren(host_->pid(), "CorvaneNative");
  ASSERT_EQ(agents.size(), 1u);
  ::kill(agents[0], SIGKILL);
  auto ended = nextOf(first, "ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["message"], "The agent stopped.");
  EXPECT_TRUE(first.closedByPeer());
  EXPECT_TRUE(gone(agents[0])) << "the dead agent is reaped";

  // The gate let the first session go: it holds one at a time, and the next
  // viewer is approved.
  testing::WsClient next;
  join(next);
  auto fresh = startedChildren(host_->pid(), "CorvaneNative");
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0], agents[0]);
  EXPECT_TRUE(hostRuns());
}

TEST_F(HostFaults, AnAgentLineLongerThanTheBoundEndsTheSession) {
  // Megabytes without a line feed, for ever: only the bound stops it.
  auto agent = script("agent", "s=x; for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do s=\"$s$s\"; done\n"
                               "while :; do printf %s \"$s\" || exit 0; done");
  start({}, agent);
  testing::WsClient ws;
  join(ws);
  expectEndedAndNextJoins(ws, agent, "The agent stopped.", 10s);
  EXPECT_TRUE(hostRuns());
}

TEST_F(HostFaults, MalformedAgentLinesAreDroppedAndTheSessionGoesOn) {
  auto agent = script("agent",
                      "printf 'not json\\n[1,2]\\n{\"type\":3}\\n{\"type\":\"frame\",\"jpeg\":\"@@@@\"}\\n"
                      "{\"type\":\"warning\",\"message\":\"bad \\377 byte\"}\\n"
                      "{\"type\":\"warning\",\"message\":\"still here\"}\\n'\n"
                      "exec cat 3>&1 > /dev/null");
  start({}, agent);
  testing::WsClient ws;
  join(ws);
  // The first message after the session: the one good line. Nothing that
  // is not JSON, and no text that is not UTF-8 (which a browser would take
  // as a broken connection), reaches the page.
  std::optional<testing::WsClient::Message> m;
  do m = ws.next(5s);
  while (m && !m->binary && json::parse(m->data, nullptr, false).value("type", "") == "heartbeat");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->binary);
  EXPECT_EQ(json::parse(m->data)["message"], "still here");
  EXPECT_TRUE(nextOf(ws, "heartbeat", 3s)) << "the session goes on";
}

// --- the gate ----------------------------------------------------------------

TEST_F(HostFaults, AfterTheAgentGaveUpOnItsStreamTheNextChoiceStartsThePictureAgain) {
  // An agent whose stream failed at once: it says so, records what it is
  // sent, and pictures again after a second "start".
  auto agent = script("agent",
                      "printf '%s\\n' '{\"code\":-3805,\"message\":\"The stream stopped.\",\"type\":\"error\"}'\n"
                      "n=0\n"
                      "while IFS= read -r l; do\n"
                      "  case \"$l\" in *heartbeat*) continue;; esac\n"
                      "  printf '%s\\n' \"$l\" >> \"$0.$$.in\"\n"
                      "  case \"$l\" in *'\"type\":\"start\"'*) n=$((n+1)); [ $n = 2 ] && "
                      "printf '%s\\n' '{\"type\":\"frame\",\"jpeg\":\"/9j/4AAQ\"}';; esac\n"
                      "done");
  // A gate that approves and allows the first question, then denies.
  auto grudging = script("gate", "read -r l; echo allow; read -r l; echo allow; while read -r l; do echo deny; done");
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string gate;
    bool audio, audioAgain;  // what the first and the second start ask for
  } cases[] = {
      {"input granted", {"--allow-input"}, kBin + "/corvane_policy", false, false},
      {"audio granted", {"--allow-audio"}, kBin + "/corvane_policy", true, true},
      {"audio denied the second time", {"--allow-audio"}, grudging, true, false},
  };
  std::size_t started = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host_.reset();
    start(c.options, agent, c.gate);
    testing::WsClient ws;
    join(ws);
    auto pids = pidsOf(agent, ++started);
    ASSERT_EQ(pids.size(), started);
    ASSERT_TRUE(nextOf(ws, "error"));
    ASSERT_TRUE(ws.sendText(R"({"type":"quality","quality":"performance"})"));
    // The frame the second start brought: the next choice goes alone.
    // Until then, the page may be told the sound is gone.
    std::optional<testing::WsClient::Message> frame;
    bool soundDenied = false;
    while ((frame = ws.next(5s)) && !frame->binary) {
      auto j = json::parse(frame->data, nullptr, false);
      if (j.is_object() && j.value("type", "") == "denied" && j.value("what", "") == "audio") soundDenied = true;
    }
    ASSERT_TRUE(frame);
    ASSERT_TRUE(ws.sendText(R"({"type":"monitor","index":1})"));
    std::vector<json> lines;
    auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      lines.clear();
      std::istringstream in(sentTo(agent, pids.back()));
      for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line, nullptr, false));
      if (lines.size() >= 4) break;
      std::this_thread::sleep_for(20ms);
    }
    const bool control = c.options[0] == "--allow-input";
    const std::vector<json> expected = {
        {{"type", "start"}, {"control", control}, {"audio", c.audio}, {"quality", "balanced"}},
        {{"type", "start"}, {"control", control}, {"audio", c.audioAgain}, {"quality", "performance"}},
        {{"type", "quality"}, {"quality", "performance"}},
        {{"type", "monitor"}, {"index", 1}},
    };
    EXPECT_EQ(lines, expected) << sentTo(agent, pids.back());
    EXPECT_EQ(soundDenied, c.audio && !c.audioAgain);
  }
}

TEST_F(HostFaults, AGateThatDiesEndsTheSessionAtOnceAndShowsWhy) {
  // Nothing can be checked without it: neither the session's lifetime nor
  // the release of a key the viewer holds. The session ends, and its agent,
  // which lets go of what it holds when it stops, is stopped.
  auto agent = recordingAgent();
  start({"--allow-input", "--lifetime", "600"}, agent);
  testing::WsClient ws;
  join(ws);
  auto pids = pidsOf(agent);
  ASSERT_EQ(pids.size(), 1u);
  ws.sendText(R"({"type":"key","code":"KeyA","action":"down"})");
  auto deadline = Clock::now() + 5s;
  while (sentTo(agent, pids[0]).find("KeyA") == std::string::npos && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(sentTo(agent, pids[0]).find("KeyA"), std::string::npos) << "input passes while the gate is up";

  auto gates = childrenOf(host_->pid(), "corvane_policy");
  ASSERT_EQ(gates.size(), 1u);
  ::kill(gates[0], SIGKILL);
  auto ended = nextOf(ws, "ended", 3s);
  ASSERT_TRUE(ended) << "the page is told at once, without sending anything";
  EXPECT_EQ((*ended)["message"], "The gate stopped.");
  EXPECT_TRUE(ws.closedByPeer());
  EXPECT_TRUE(gone(pids[0])) << "the agent is stopped and reaped";
  EXPECT_TRUE(gone(gates[0])) << "the dead gate is reaped";

  // Without a gate nobody is approved.
  testing::WsClient next;
  EXPECT_EQ(connect(next), 503);
  EXPECT_TRUE(hostRuns());
}

TEST_F(HostFaults, AGateThatNeverAnswersDoesNotHoldTheViewerForever) {
  auto gate = script("gate", "exec cat 3>&1 > /dev/null");
  auto agent = recordingAgent();
  start({}, agent, gate);
  testing::WsClient ws;
  ASSERT_EQ(connect(ws), 101);
  auto ended = nextOf(ws, "ended", 6s);
  ASSERT_TRUE(ended) << "the approval waits within a bound";
  EXPECT_EQ((*ended)["message"], "The gate did not answer.");
  EXPECT_TRUE(ws.closedByPeer());
  EXPECT_TRUE(pidsOf(agent, 1, 100ms).empty()) << "no agent without an approval";
  auto gates = pidsOf(gate);
  ASSERT_EQ(gates.size(), 1u);
  EXPECT_TRUE(gone(gates[0])) << "the silent gate is ended and reaped";
  testing::WsClient next;
  EXPECT_EQ(connect(next), 503);
  EXPECT_TRUE(hostRuns());
}

TEST_F(HostFaults, ASessionEndsWhenItsLifetimeIsOver) {
  // The gate drops an expired session; the picture must not go on for a
  // viewer whose session no longer exists.
  auto agent = recordingAgent();
  start({"--lifetime", "1", "--viewer-timeout-ms", "10000"}, agent);
  testing::WsClient ws;
  join(ws);
  expectEndedAndNextJoins(ws, agent, "The session's lifetime is over.", 4s);
}

// --- the browser -------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The most a TCP socket's send buffer grows to here (the third figure of
// tcp_wmem), 4 MiB where it cannot be read.
std::size_t largestSocketSendBuffer() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t least = 0, initial = 0, most = 0;
  if (in >> least >> initial >> most && most > 0) return most;
  return 4u << 20;
}

TEST_F(HostFaults, APingFloodFromABrowserThatDoesNotReadIsAnsweredWithinABound) {
  // The host gives up on a write stuck for 10 s, and its write is stuck for as
  // long as it takes to read the flood: a sanitized host reads a few thousand
  // pings a second, which on a small machine comes near that. The rule that
  // keeps only the newest answer is checked under the sanitizers by the
  // outbox's own tests.
  if (kSanitized) GTEST_SKIP() << "the flood outlasts the host's write limit in a sanitized build";
  start({}, recordingAgent());
  testing::WsClient ws;
  ws.setReceiveBuffer(4096);
  join(ws);
  // Numbered pings as fast as the host reads them, none of its answers read:
  // twice as many answers as the host's socket can buffer (its send buffer
  // grows up to the system's largest; with the reader's own, about 1.5 times
  // that holds here), so many of them must wait in the host. It keeps at
  // most the answer to the newest ping waiting, instead of one per ping
  // (which grew it by hundreds of megabytes in a longer flood).
  const int kPings = static_cast<int>(largestSocketSendBuffer() * 2 / 127);
  auto payload = [](int i) {
    std::string p = std::to_string(i);
    return p + std::string(125 - p.size(), 'p');
  };
  std::string flood;
  flood.reserve(static_cast<std::size_t>(kPings) * 131);
  const unsigned char key[4] = {1, 2, 3, 4};
  for (int i = 1; i <= kPings; ++i) {
    std::string p = payload(i);
    flood.push_back(static_cast<char>(0x89));
    flood.push_back(static_cast<char>(0x80 | p.size()));
    flood.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t k = 0; k < p.size(); ++k) flood.push_back(static_cast<char>(p[k] ^ key[k % 4]));
  }
  ASSERT_TRUE(ws.sendRaw(flood));
  ASSERT_TRUE(ws.sendText(R"({"type":"heartbeat"})"));
  // Everything the host still has for us; the session is alive.
  EXPECT_TRUE(nextOf(ws, "heartbeat", 5s)) << "the viewer is still connected";
  // The answer to the last ping comes once the host has read them all.
  auto deadline = Clock::now() + 10s;
  while (ws.lastPong() != payload(kPings) && Clock::now() < deadline) ws.next(200ms);
  EXPECT_LT(ws.pongs(), static_cast<std::size_t>(kPings)) << "one pong was queued per ping";
  EXPECT_EQ(ws.lastPong(), payload(kPings)) << "the newest ping is answered";
  EXPECT_TRUE(hostRuns());
}

TEST_F(HostFaults, FramesNoPageSendsAreRefusedWithoutBeingActedOn) {
  auto agent = recordingAgent();
  start({"--allow-input"}, agent);
  const std::string key = R"({"type":"key","code":"KeyQ","action":"down"})";
  auto padded = [&](std::size_t size) { return key + std::string(size - key.size(), ' '); };
  struct Case {
    const char* what;
    std::function<void(testing::WsClient&)> send;
    bool acted;  // the key reaches the agent
    bool closed;  // the host ends the connection
  };
  std::vector<Case> cases = {
      {"the first fragment of a message", [&](auto& ws) { ws.sendFrame(0x1, key, true, false); }, false, true},
      {"a continuation with no message begun", [&](auto& ws) { ws.sendFrame(0x0, key); }, false, true},
      {"text that is not UTF-8", [&](auto& ws) { ws.sendText("{\"type\":\"key\",\"code\":\"\xff\",\"action\":\"down\"}"); },
       false, true},
      {"an unmasked frame", [&](auto& ws) { ws.sendFrame(0x1, key, false); }, false, true},
      {"a message of exactly the bound", [&](auto& ws) { ws.sendText(padded(4096)); }, true, false},
      {"a message one byte over the bound", [&](auto& ws) { ws.sendText(padded(4097)); }, false, true},
  };
  std::size_t started = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::WsClient ws;
    join(ws);
    auto pids = pidsOf(agent, ++started);
    ASSERT_EQ(pids.size(), started);
    pid_t pid = pids.back();
    c.send(ws);
    if (c.closed) {
      EXPECT_TRUE(ws.closedByPeer(5s));
    }
    if (c.acted) {
      auto deadline = Clock::now() + 5s;
      while (sentTo(agent, pid).find("KeyQ") == std::string::npos && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(nextOf(ws, "heartbeat", 3s)) << "still connected";
    }
    ws.close();
    EXPECT_TRUE(gone(pid)) << "the agent is stopped";
    EXPECT_EQ(sentTo(agent, pid).find("KeyQ") != std::string::npos, c.acted) << sentTo(agent, pid);
  }
  EXPECT_TRUE(hostRuns());
}

TEST_F(HostFaults, AHalfClosedSocketEndsTheSession) {
  auto agent = recordingAgent();
  start({}, agent);
  testing::WsClient ws;
  join(ws);
  auto pids = pidsOf(agent);
  ASSERT_EQ(pids.size(), 1u);
  ws.shutdownWrite();
  EXPECT_TRUE(gone(pids[0]));
  testing::WsClient next;
  join(next);
}

TEST_F(HostFaults, ASilentViewerIsLetGoWithinTheWindowAndItsAgentReaped) {
  auto agent = recordingAgent();
  start({"--viewer-timeout-ms", "1000"}, agent);
  testing::WsClient ws;
  join(ws);
  // The socket stays open; nothing is sent on it.
  expectEndedAndNextJoins(ws, agent, "The viewer went silent.", 4s, 3s);
}

TEST_F(HostFaults, BadHttpRequestsAreTurnedAwayAndTheNextViewerGetsIn) {
  start({}, recordingAgent());
  // A header larger than any browser's: the connection is dropped.
  {
    int fd = dial(port_);
    ASSERT_GE(fd, 0);
    std::string req = "GET /?token=" + token_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(64 * 1024, 'a') +
                      "\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    bool closed = false;
    auto reply = readUntilClosed(fd, 5s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(reply.find("200 OK"), std::string::npos);
    ::close(fd);
  }
  // A request that never ends holds nothing: a viewer gets in meanwhile.
  int endless = dial(port_);
  ASSERT_GE(endless, 0);
  std::string part = "GET /ws?token=" + token_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nX-";
  ::send(endless, part.data(), part.size(), MSG_NOSIGNAL);
  testing::WsClient ws;
  join(ws);
  ::close(endless);
  EXPECT_TRUE(hostRuns());
}

TEST_F(HostFaults, TheDoorHoldsForOddTokensAndOriginsAndOneOfTwoRacingViewersGetsIn) {
  auto agent = recordingAgent();
  start({}, agent);
  const std::string right = token_, wrong(32, '0');
  // The first token counts, as for the page's own URLSearchParams.get().
  for (std::string target : {"/?token=" + wrong + "&token=" + right, "/?x=1#token=" + right, "/?token=" + right + "x",
                             "/?Token=" + right})
    EXPECT_EQ(testing::httpGet(port_, target).status, 403) << target;
  auto upgrade = [&](const std::string& host, const std::string& origin) {
    return "GET /ws?token=" + right + " HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n" + (origin.empty() ? "" : "Origin: " + origin + "\r\n") + "\r\n";
  };
  auto status = [](int fd) {
    auto in = readUntilClosed(fd, 5s, nullptr, true);
    return in.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(in.c_str() + 9) : 0;
  };
  auto ask = [&](const std::string& request) {
    int fd = dial(port_);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    int got = status(fd);
    ::close(fd);
    return got;
  };
  const std::string self = "127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(ask(upgrade(self, "null")), 403);
  EXPECT_EQ(ask(upgrade(self, "")), 403);
  EXPECT_EQ(ask(upgrade("127.0.0.1:9999", "http://" + self)), 403);
  EXPECT_TRUE(pidsOf(agent, 1, 100ms).empty());
  // Through a forwarded port (ssh -L 9999:127.0.0.1:PORT) the browser names
  // the port it used, in both: that is the page this host served.
  {
    int fd = dial(port_);
    auto request = upgrade("localhost:9999", "http://localhost:9999");
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_EQ(status(fd), 101);
    auto first = pidsOf(agent);
    ::close(fd);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(gone(first[0])) << "the viewer closed the socket";
  }

  // Two upgrades sent before either is answered: one viewer, one "in use".
  int a = dial(port_), b = dial(port_);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  auto both = upgrade(self, origin());
  ::send(a, both.data(), both.size(), MSG_NOSIGNAL);
  ::send(b, both.data(), both.size(), MSG_NOSIGNAL);
  std::multiset<int> statuses = {status(a), status(b)};
  EXPECT_EQ(statuses, (std::multiset<int>{101, 409}));
  ::close(a);
  ::close(b);
  EXPECT_TRUE(hostRuns());
}

// --- the host told to end ----------------------------------------------------

TEST_F(HostFaults, ASignalEndsTheHostCleanlyWithItsChildrenReapedInTime) {
  struct Case {
    int signal;
    bool stubborn;  // an agent that ignores the end of its input
  };
  for (auto c : {Case{SIGTERM, true}, Case{SIGINT, false}}) {
    SCOPED_TRACE(c.signal);
    auto agent = c.stubborn ? script("stubborn", "exec sleep 60") : kBin + "/CorvaneNative";
    start({}, agent);
    testing::WsClient ws;
    join(ws);
    auto agents = c.stubborn ? pidsOf(agent) : startedChildren(host_->pid(), "CorvaneNative");
    auto gates = childrenOf(host_->pid(), "corvane_policy");
    ASSERT_EQ(agents.size(), 1u);
    ASSERT_EQ(gates.size(), 1u);
    auto began = Clock::now();
    host_->kill(c.signal);
    auto exit = host_->waitForExit(6s);
    ASSERT_TRUE(exit) << "the host ends within a bound";
    EXPECT_TRUE(exit->exitedWith(0)) << exit->code << " " << exit->signal;
    EXPECT_LT(Clock::now() - began, 4s);
    // Reaped by the host, not left to init.
    EXPECT_TRUE(gone(agents[0], 100ms));
    EXPECT_TRUE(gone(gates[0], 100ms));
  }
}

}  // namespace
}  // namespace corvane
