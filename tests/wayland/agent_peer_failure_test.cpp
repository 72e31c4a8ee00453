// The agent binary on a headless GNOME session whose peers fail under it: a
// compositor that stops answering (SIGSTOP) or dies while remote input is on,
// PipeWire or the session bus going away mid-stream, and a streamed monitor
// that is removed. Whatever fails, the agent keeps answering the host, gives
// the protocol's error within a bound and ends cleanly at the end of input.

#include "tests/wayland/headless_mutter.hpp"
#include "tests/wayland/test_client.hpp"
#include "tests/wayland/virtual_monitor.hpp"
#include "tests/x11/agent_session.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

namespace corvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class AgentWithFailingPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = testing::HeadlessMutter::missingPrograms(); !missing.empty()) GTEST_SKIP() << missing;
    mutter_.emplace();
    ASSERT_TRUE(mutter_->running()) << mutter_->problem() << "\n" << mutter_->compositorLog();
    agent_.emplace(args());
  }
  virtual std::vector<std::string> args() const { return {}; }
  void TearDown() override {
    // A compositor left stopped would only end at the fixture's SIGKILL.
    if (stopped_ > 0) ::kill(stopped_, SIGCONT);
    agent_.reset();
  }

  json start(bool control) {
    agent_->send({{"type", "start"}, {"control", control}, {"audio", false}, {"quality", "performance"}});
    auto monitors = agent_->next("monitors");
    EXPECT_TRUE(monitors) << agent_->process().stderrText();
    return monitors.value_or(json::object());
  }

  void stopCompositor() {
    stopped_ = mutter_->pidOf("mutter");
    ASSERT_GT(stopped_, 0);
    ASSERT_EQ(::kill(stopped_, SIGSTOP), 0);
  }

  // The main loop still answers: an advanced mode the desktop refuses is
  // refused at once.
  void expectAnswering(const char* when, const std::string& channel = {}) {
    const auto asked = std::chrono::steady_clock::now();
    json command{{"type", "advanced"}, {"id", when}, {"action", "inputBlock"}, {"enabled", true}};
    if (!channel.empty()) command["channel"] = channel;
    agent_->send(command);
    auto result = agent_->next("advancedResult", 3s);
    ASSERT_TRUE(result) << "no answer " << when << "\n" << agent_->process().stderrText();
    EXPECT_EQ((*result)["id"], when);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms) << "the main loop was held " << when;
  }

  // The end of input ends the agent, with status 0, within `bound`.
  void expectCleanEnd(std::chrono::milliseconds bound) {
    const auto closed = std::chrono::steady_clock::now();
    agent_->process().closeStdin();
    auto exit = agent_->process().waitForExit(bound);
    ASSERT_TRUE(exit) << "the agent did not end at the end of its input\n" << agent_->process().stderrText();
    EXPECT_TRUE(exit->exitedWith(0)) << exit->code << " " << exit->signal << "\n" << agent_->process().stderrText();
    EXPECT_LT(std::chrono::steady_clock::now() - closed, bound);
  }

  // An "error" within `bound`, with a platform code.
  json expectError(std::chrono::milliseconds bound) {
    auto error = agent_->next("error", bound);
    EXPECT_TRUE(error) << "no error\n" << agent_->process().stderrText();
    if (!error) return json::object();
    EXPECT_LT((*error)["code"].get<int>(), 0) << *error;
    return *error;
  }

  // What the agent wrote so far, a line each, cut to 200 characters (frames
  // are long), for a failure's message.
  std::string packetsSeen() const {
    std::string packets;
    for (const json& p : agent_->seen()) packets += p.dump().substr(0, 200) + "\n";
    return packets;
  }

  std::optional<testing::HeadlessMutter> mutter_;
  std::optional<testing::AgentSession> agent_;
  pid_t stopped_ = -1;
};

TEST_F(AgentWithFailingPeers, AStoppedCompositorHoldsNeitherTheMainLoopNorTheEnd) {
  start(true);
  ASSERT_TRUE(agent_->next("frame"));
  stopCompositor();
  // Remote input and a new stream's set-up while it does not answer.
  agent_->send({{"type", "pointer"}, {"action", "move"}, {"x", 0.25}, {"y", 0.25}});
  agent_->send({{"type", "key"}, {"code", "KeyA"}, {"action", "down"}});
  agent_->send({{"type", "key"}, {"code", "KeyA"}, {"action", "up"}});
  expectAnswering("while stopped");
  agent_->send({{"type", "quality"}, {"quality", "balanced"}});
  expectAnswering("while a stream is set up");
  expectCleanEnd(10s);
}

// The session manager made the cast's link; without it the link goes and
// the cast is paused for good, as is every cast made again: the stream is
// interrupted, made again twice, and then reported.
TEST_F(AgentWithFailingPeers, TheSessionManagerGoingAwayEndsTheStreamAsInterrupted) {
  start(false);
  ASSERT_TRUE(agent_->next("frame"));
  mutter_->stopChild("wireplumber");
  // Three casts, each lost within its bound.
  auto error = agent_->next("error", 15s);
  ASSERT_TRUE(error) << "the stream stayed silent\n" << agent_->process().stderrText();
  EXPECT_EQ((*error)["code"], -3805) << *error;
  expectAnswering("without the session manager");
  expectCleanEnd(10s);
}

// The desktop's services each ask the compositor for its monitors as they are
// made, waiting their bound; then the agent answers, and a start is refused.
TEST_F(AgentWithFailingPeers, AnAgentStartedBesideAStoppedCompositorAnswersWithinItsBounds) {
  agent_.reset();
  stopCompositor();
  agent_.emplace();
  agent_->send({{"type", "advanced"}, {"id", "first"}, {"action", "inputBlock"}, {"enabled", true}});
  ASSERT_TRUE(agent_->next("advancedResult", 10s)) << agent_->process().stderrText();
  agent_->send({{"type", "start"}, {"control", false}, {"audio", false}});
  expectError(15s);
  expectCleanEnd(10s);
}

// Set-ups asked for one after another while it does not answer each wait
// their bound in turn; the end of input does not wait for them all.
TEST_F(AgentWithFailingPeers, SetUpsQueuedBehindAStoppedCompositorDoNotHoldTheEnd) {
  start(true);
  ASSERT_TRUE(agent_->next("frame"));
  stopCompositor();
  for (const char* quality : {"balanced", "quality", "performance", "balanced", "quality", "performance"}) {
    agent_->send({{"type", "quality"}, {"quality", quality}});
    agent_->collect(300ms);
  }
  expectAnswering("with set-ups queued");
  expectCleanEnd(5s);
}

TEST_F(AgentWithFailingPeers, AStoppedCompositorAtTheStartGivesAnErrorNotAHang) {
  expectAnswering("before");
  stopCompositor();
  agent_->send({{"type", "start"}, {"control", true}, {"audio", false}, {"quality", "performance"}});
  expectAnswering("while starting");
  // The compositor's calls time out one after another.
  expectError(15s);
  expectCleanEnd(10s);
}

// It dies while a stream is being set up, its calls unanswered.
TEST_F(AgentWithFailingPeers, TheCompositorDyingDuringAStartOrASwitchIsAnErrorNotAHang) {
  testing::VirtualMonitor second;
  ASSERT_EQ(second.problem(), "");
  json monitors = start(true)["monitors"];
  for (int i = 0; i < 5 && monitors.size() < 2; ++i) {
    auto packet = agent_->next("monitors", 5s);
    if (packet) monitors = (*packet)["monitors"];
  }
  ASSERT_EQ(monitors.size(), 2u) << monitors;
  ASSERT_TRUE(agent_->next("frame", 10s)) << agent_->process().stderrText();
  stopCompositor();
  agent_->send({{"type", "monitor"}, {"index", 1}});
  agent_->send({{"type", "pointer"}, {"action", "move"}, {"x", 0.5}, {"y", 0.5}});
  std::this_thread::sleep_for(300ms);
  mutter_->killCompositor();
  stopped_ = -1;
  expectError(10s);
  agent_->send({{"type", "key"}, {"code", "KeyB"}, {"action", "down"}});
  agent_->send({{"type", "key"}, {"code", "KeyB"}, {"action", "up"}});
  expectAnswering("after the compositor died");
  expectCleanEnd(10s);
}

TEST_F(AgentWithFailingPeers, TheCompositorDyingWhileInputIsOnDropsTheInputAndEndsTheStream) {
  testing::WaylandTestClient client(1280, 720, "808080");
  ASSERT_TRUE(client.next("ready"));
  start(true);
  ASSERT_TRUE(agent_->next("frame"));
  agent_->send({{"type", "pointer"}, {"action", "down"}, {"x", 0.5}, {"y", 0.5}, {"button", 0}});
  ASSERT_TRUE(client.next("button 272 1"));
  mutter_->killCompositor();
  auto error = agent_->next("error", 10s);
  ASSERT_TRUE(error) << agent_->process().stderrText();
  EXPECT_EQ((*error)["code"], -3805);
  for (int i = 0; i < 20; ++i) {
    agent_->send({{"type", "pointer"}, {"action", "move"}, {"x", i / 20.0}, {"y", 0.5}});
    agent_->send({{"type", "key"}, {"code", "KeyB"}, {"action", i % 2 ? "up" : "down"}});
  }
  agent_->send({{"type", "pointer"}, {"action", "up"}, {"x", 0.5}, {"y", 0.5}, {"button", 0}});
  expectAnswering("after the compositor died");
  expectCleanEnd(10s);
}

// GNOME's shell restarted after a crash: the host's next set-up streams from
// the new compositor.
TEST_F(AgentWithFailingPeers, ACompositorStartedAgainStreamsAgain) {
  start(true);
  ASSERT_TRUE(agent_->next("frame"));
  mutter_->killCompositor();
  EXPECT_EQ(expectError(10s)["code"], -3805);
  ASSERT_TRUE(mutter_->startChild("mutter-again", {"mutter", "--headless", "--virtual-monitor", "1280x720",
                                                  "--wayland", "--no-x11", "--wayland-display", "wayland-corvane"}));
  ASSERT_TRUE(mutter_->waitForBusName("org.gnome.Mutter.ScreenCast", 15s) &&
              mutter_->waitForBusName("org.gnome.Mutter.RemoteDesktop", 5s))
      << mutter_->childLog("mutter-again");
  // The lost compositor was first an interruption, and the recovery then
  // failed: depending on where it failed, the channel is idle (a "start"
  // sets it up) or holds the stream that failed to start (a "quality" makes
  // it again, and the "start" is ignored). A host sends both.
  agent_->send({{"type", "start"}, {"control", true}, {"audio", false}});
  agent_->send({{"type", "quality"}, {"quality", "balanced"}});
  agent_->collect(1s);
  // A window opening redraws the new compositor's screen, which may not
  // have drawn anything yet for the new cast.
  testing::WaylandTestClient client(1280, 720, "808080");
  ASSERT_TRUE(client.next("ready"));
  auto frame = agent_->next("frame", 15s);
  if (!frame) {
    auto exit = agent_->process().waitForExit(0ms);
    FAIL() << "no frame from the compositor started again; packets:\n"
           << packetsSeen() << (exit ? "the agent ended with " + std::to_string(exit->code) : "the agent runs") << "\n"
           << agent_->process().stderrText();
  }
  agent_->send({{"type", "pointer"}, {"action", "down"}, {"x", 0.5}, {"y", 0.5}, {"button", 0}});
  agent_->send({{"type", "pointer"}, {"action", "up"}, {"x", 0.5}, {"y", 0.5}, {"button", 0}});
  agent_->collect(100ms);
  EXPECT_TRUE(client.next("button 272 1")) << ::testing::PrintToString(client.lines());
  expectCleanEnd(10s);
}

// Added and removed again before anyone looked: no crash, and the monitors
// end as they were.
TEST_F(AgentWithFailingPeers, AMonitorAddedAndRemovedAtOnceLeavesTheMonitorsAsTheyWere) {
  start(false);
  ASSERT_TRUE(agent_->next("frame"));
  for (int i = 0; i < 3; ++i) {
    testing::VirtualMonitor brief;
    ASSERT_EQ(brief.problem(), "");
  }
  std::optional<json> last;
  for (const json& p : agent_->collect(3s)) {
    if (p["type"] == "monitors") last = p;
    EXPECT_NE(p["type"], "error") << p;
  }
  if (last) {
    EXPECT_EQ((*last)["monitors"].size(), 1u) << *last;
  }
  expectAnswering("after the monitors came and went");
  expectCleanEnd(10s);
}

TEST_F(AgentWithFailingPeers, PipeWireGoingAwayEndsTheStreamWithinABound) {
  start(false);
  ASSERT_TRUE(agent_->next("frame"));
  mutter_->stopChild("pipewire");
  expectError(10s);
  expectAnswering("without PipeWire");
  expectCleanEnd(10s);
}

// PipeWire and its session manager started again: the host's next set-up
// streams through them.
TEST_F(AgentWithFailingPeers, PipeWireStartedAgainStreamsAgain) {
  start(false);
  ASSERT_TRUE(agent_->next("frame"));
  mutter_->stopChild("wireplumber");
  mutter_->stopChild("pipewire");
  expectError(10s);
  ASSERT_TRUE(mutter_->startChild("pipewire-again", {"pipewire"}));
  for (int i = 0; i < 250 && access((mutter_->runtimeDir() + "/pipewire-0").c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(mutter_->startChild("wireplumber-again", {"wireplumber"}));
  std::this_thread::sleep_for(500ms);
  agent_->send({{"type", "quality"}, {"quality", "balanced"}});
  auto frame = agent_->next("frame", 15s);
  if (!frame) {
    FAIL() << "no frame through PipeWire started again; packets:\n" << packetsSeen() << agent_->process().stderrText()
           << mutter_->compositorLog().substr(0, 3000);
  }
  expectCleanEnd(10s);
}

TEST_F(AgentWithFailingPeers, AStoppedPipeWireHoldsNeitherTheMainLoopNorTheEnd) {
  start(false);
  ASSERT_TRUE(agent_->next("frame"));
  stopped_ = mutter_->pidOf("pipewire");
  ASSERT_GT(stopped_, 0);
  ASSERT_EQ(::kill(stopped_, SIGSTOP), 0);
  agent_->send({{"type", "quality"}, {"quality", "balanced"}});
  expectAnswering("while PipeWire is stopped");
  // The new cast's stream never comes.
  expectError(10s);
  expectCleanEnd(10s);
}

// The bus daemon itself stops answering: every call times out on the bus
// thread, none on the main loop.
TEST_F(AgentWithFailingPeers, AStoppedSessionBusHoldsNeitherTheMainLoopNorTheEnd) {
  start(true);
  ASSERT_TRUE(agent_->next("frame"));
  stopped_ = mutter_->pidOf("dbus-daemon");
  ASSERT_GT(stopped_, 0);
  ASSERT_EQ(::kill(stopped_, SIGSTOP), 0);
  agent_->send({{"type", "pointer"}, {"action", "move"}, {"x", 0.25}, {"y", 0.25}});
  agent_->send({{"type", "key"}, {"code", "KeyA"}, {"action", "down"}});
  agent_->send({{"type", "key"}, {"code", "KeyA"}, {"action", "up"}});
  expectAnswering("while the bus is stopped");
  agent_->send({{"type", "quality"}, {"quality", "balanced"}});
  expectAnswering("while a stream is set up");
  expectCleanEnd(10s);
}

TEST_F(AgentWithFailingPeers, TheSessionBusGoingAwayEndsTheStreamWithinABound) {
  start(false);
  ASSERT_TRUE(agent_->next("frame"));
  mutter_->stopChild("dbus-daemon");
  EXPECT_EQ(expectError(10s)["code"], -3805);
  expectAnswering("without the bus");
  expectCleanEnd(10s);
}

TEST_F(AgentWithFailingPeers, AStreamedMonitorThatIsRemovedIsNoHang) {
  std::optional<testing::VirtualMonitor> second;
  second.emplace();
  ASSERT_EQ(second->problem(), "");
  json monitors = start(false)["monitors"];
  for (int i = 0; i < 5 && monitors.size() < 2; ++i) {
    auto packet = agent_->next("monitors", 5s);
    if (packet) monitors = (*packet)["monitors"];
  }
  ASSERT_EQ(monitors.size(), 2u) << monitors;
  agent_->send({{"type", "monitor"}, {"index", 1}});
  ASSERT_TRUE(agent_->next("frame"));
  second.reset();
  // The host hears of it as a new catalogue, or, where the lost cast's
  // recovery failed before it made a stream and left the channel idle, as an
  // error; an idle channel reads the catalogue at its next start.
  std::optional<json> announced;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!announced && std::chrono::steady_clock::now() < deadline) {
    auto packet = agent_->next("monitors", 500ms);
    if (packet) announced = packet;
    for (const json& p : agent_->seen()) {
      if (!announced && p["type"] == "error") {
        agent_->send({{"type", "start"}, {"control", false}, {"audio", false}});
        announced = agent_->next("monitors", 5s);
        break;
      }
    }
  }
  if (!announced) {
    FAIL() << "the host heard nothing of the monitor that went; packets:\n"
           << packetsSeen() << agent_->process().stderrText();
  }
  EXPECT_EQ((*announced)["monitors"].size(), 1u) << *announced;
  expectAnswering("after the monitor went");
  expectCleanEnd(10s);
}

class AgentChannelsWithFailingPeers : public AgentWithFailingPeers {
  std::vector<std::string> args() const override { return {"--multi-capture"}; }
};

TEST_F(AgentChannelsWithFailingPeers, TheCompositorDyingEndsEveryChannelsStream) {
  const std::string a = "6f1c8a52-3d4e-4b7a-9c1d-2e3f4a5b6c7d", b = "0a9b8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d";
  for (const std::string& channel : {a, b}) {
    agent_->send({{"type", "start"}, {"channel", channel}, {"control", true}, {"audio", false}});
  }
  std::set<std::string> framed;
  for (int i = 0; i < 40 && framed.size() < 2; ++i) {
    auto frame = agent_->next("frame", 5s);
    ASSERT_TRUE(frame) << agent_->process().stderrText();
    framed.insert((*frame).value("channel", ""));
  }
  ASSERT_EQ(framed.size(), 2u);
  mutter_->killCompositor();
  std::set<std::string> errors;
  for (int i = 0; i < 2; ++i) {
    auto error = agent_->next("error", 10s);
    ASSERT_TRUE(error) << agent_->process().stderrText();
    EXPECT_EQ((*error)["code"], -3805) << *error;
    errors.insert((*error).value("channel", ""));
  }
  EXPECT_EQ(errors, (std::set<std::string>{a, b}));
  agent_->send({{"type", "key"}, {"channel", a}, {"code", "KeyB"}, {"action", "down"}});
  expectAnswering("after the compositor died", b);
  expectCleanEnd(10s);
}

}  // namespace
}  // namespace corvane
