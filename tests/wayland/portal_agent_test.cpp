// The agent binary on a headless GNOME session through the desktop portal,
// with the compositor's own services out of its view
// (CORVANE_WAYLAND_SERVICE=portal): the real xdg-desktop-portal with a test
// backend that answers for the person. The monitors packet and frames, input
// reaching a test window, the restore token kept (0600) and handed back on
// the next start, a view-only start asking once on a portal whose remote
// desktop keeps no session, a declined or unanswered request giving the
// refusal, and the portal going away ending the stream.

#include "tests/wayland/desktop_portal.hpp"
#include "tests/wayland/headless_mutter.hpp"
#include "tests/wayland/test_client.hpp"
#include "tests/wayland/virtual_monitor.hpp"
#include "platform/wayland/displays_wayland.hpp"
#include "platform/wayland/restore_token_wayland.hpp"
#include "tests/x11/agent_session.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

namespace corvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

bool writeFile(const std::string& path, const std::string& text) {
  std::error_code ignored;
  std::filesystem::create_directories(path.substr(0, path.rfind('/')), ignored);
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

std::string readFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AgentThroughPortal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = testing::HeadlessMutter::missingPrograms(); !missing.empty()) GTEST_SKIP() << missing;
    if (auto missing = testing::DesktopPortal::missingPrograms(); !missing.empty()) GTEST_SKIP() << missing;
    mutter_.emplace();
    ASSERT_TRUE(mutter_->running()) << mutter_->problem() << "\n" << mutter_->compositorLog();
  }
  void startPortal(const std::string& mode, std::chrono::milliseconds answerBound = 3s) {
    portal_.emplace(*mutter_, mode, answerBound);
    ASSERT_TRUE(portal_->running()) << portal_->problem() << "\n" << portal_->frontendLog();
  }
  std::string diagnostics() {
    return agent_->process().stderrText() + "\n--- requests\n" + portal_->requests() + "\n--- portal\n" +
           portal_->frontendLog().substr(0, 6000);
  }
  std::optional<json> start(bool control) {
    agent_->send({{"type", "start"}, {"control", control}, {"audio", false}, {"quality", "performance"}});
    return agent_->next("monitors", 10s);
  }
  void endAgent() {
    agent_->process().closeStdin();
    auto exit = agent_->process().waitForExit(10s);
    ASSERT_TRUE(exit) << "the agent did not end at the end of its input";
    EXPECT_TRUE(exit->exitedWith(0)) << exit->code << " " << exit->signal << "\n" << diagnostics();
  }

  // Only a portal whose remote desktop keeps no session but whose screen
  // cast does gives view-only starts a screen cast of their own.
  bool viewOnlyCastsAlone() const {
    return portal_->remoteDesktopVersion() < 2 && portal_->screenCastVersion() >= 4;
  }
  // The requests our backend was given since `from` (an earlier size).
  std::string requestsSince(std::size_t from) const { return portal_->requests().substr(from); }

  std::optional<testing::HeadlessMutter> mutter_;
  std::optional<testing::DesktopPortal> portal_;
  std::optional<testing::AgentSession> agent_;
};

TEST_F(AgentThroughPortal, StreamsTheChosenMonitorAndTakesInput) {
  startPortal("approve");
  testing::WaylandTestClient client(1280, 720, "ff0000");
  ASSERT_TRUE(client.next("ready"));
  agent_.emplace();
  auto monitors = start(true);
  ASSERT_TRUE(monitors) << diagnostics();
  ASSERT_EQ((*monitors)["monitors"].size(), 1u) << *monitors;
  EXPECT_EQ((*monitors)["monitors"][0]["width"], 1280);
  EXPECT_EQ((*monitors)["monitors"][0]["height"], 720);

  bool red = false;
  for (int i = 0; i < 10 && !red; ++i) {
    auto packet = agent_->next("frame");
    ASSERT_TRUE(packet) << diagnostics();
    auto frame = testing::decodeFrame(*packet);
    ASSERT_TRUE(frame);
    red = testing::near(frame->rgbAt(frame->width / 2, frame->height / 2), 0xff0000, 64);
  }
  EXPECT_TRUE(red) << "no frame shows the window";

  agent_->send({{"type", "pointer"}, {"action", "down"}, {"x", 0.5}, {"y", 0.5}, {"button", 0}});
  agent_->send({{"type", "pointer"}, {"action", "up"}, {"x", 0.5}, {"y", 0.5}, {"button", 0}});
  agent_->send({{"type", "key"}, {"code", "KeyA"}, {"action", "down"}});
  agent_->send({{"type", "key"}, {"code", "KeyA"}, {"action", "up"}});
  for (const char* line : {"button 272 1", "button 272 0", "key 30 1", "key 30 0"}) {
    agent_->collect(50ms);
    EXPECT_TRUE(client.next(line)) << line << " not among:\n"
                                   << ::testing::PrintToString(client.lines()) << "\n"
                                   << diagnostics();
  }
  // The catalogue and the stream share one session: the person is asked once.
  const std::string requests = portal_->requests();
  EXPECT_EQ(requests.find("Start mode"), requests.rfind("Start mode")) << requests;
  endAgent();
}

TEST_F(AgentThroughPortal, EveryMonitorOfTheCastIsADisplayAndASwitchKeepsTheSession) {
  startPortal("approve");
  testing::VirtualMonitor second;
  ASSERT_EQ(second.problem(), "");
  // The backend shares what mutter shows when the agent asks, so the second
  // monitor must be there first.
  auto layout = platform::wayland::Displays::create(platform::wayland::Bus::shared());
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (layout->refresh(2s).value_or(std::vector<platform::wayland::Monitor>{}).size() < 2 &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(layout->current().size(), 2u);

  agent_.emplace();
  auto monitors = start(false);
  ASSERT_TRUE(monitors) << diagnostics();
  ASSERT_EQ((*monitors)["monitors"].size(), 2u) << *monitors;
  // Both monitors are streams of the one session: switching between them
  // asks nothing again, and each monitor's picture comes every time it is
  // chosen, still as both are. Mutter paints each monitor's background in a
  // colour of its own, which tells the pictures apart.
  auto centreOf = [&](const json& packet) {
    auto frame = testing::decodeFrame(packet);
    return frame ? std::optional<std::uint32_t>(frame->rgbAt(frame->width / 2, frame->height / 2)) : std::nullopt;
  };
  // The next picture whose middle `want` accepts, within a bound.
  auto pictureWhere = [&](const std::function<bool(std::uint32_t)>& want) -> std::optional<std::uint32_t> {
    const auto giveUp = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < giveUp) {
      auto packet = agent_->next("frame", 1s);
      if (!packet) continue;
      auto centre = centreOf(*packet);
      if (centre && want(*centre)) return centre;
    }
    return std::nullopt;
  };
  auto firstColour = pictureWhere([](std::uint32_t) { return true; });
  ASSERT_TRUE(firstColour) << "no picture of the first monitor\n" << diagnostics();
  agent_->send({{"type", "monitor"}, {"index", 1}});
  auto secondColour = pictureWhere([&](std::uint32_t c) { return !testing::near(c, *firstColour, 16); });
  ASSERT_TRUE(secondColour) << "no picture of the second monitor\n" << diagnostics();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    agent_->send({{"type", "monitor"}, {"index", 0}});
    EXPECT_TRUE(pictureWhere([&](std::uint32_t c) { return testing::near(c, *firstColour, 16); }))
        << "no picture of the first monitor again\n" << diagnostics();
    agent_->send({{"type", "monitor"}, {"index", 1}});
    EXPECT_TRUE(pictureWhere([&](std::uint32_t c) { return testing::near(c, *secondColour, 16); }))
        << "no picture of the second monitor again\n" << diagnostics();
  }
  for (const json& packet : agent_->seen()) EXPECT_NE(packet.value("type", ""), "error") << packet;
  const std::string requests = portal_->requests();
  EXPECT_EQ(requests.find("Start mode"), requests.rfind("Start mode")) << requests;
  endAgent();
}

TEST_F(AgentThroughPortal, TheRestoreTokenIsKeptForItsOwnerAndHandedBackOnTheNextStart) {
  startPortal("approve");
  if (portal_->remoteDesktopVersion() < 2) {
    // This portal hands out no token for remote desktop; a token we kept from
    // elsewhere is passed and ignored, and the start goes through. (A
    // view-only start makes no remote-desktop session here.)
    ASSERT_TRUE(writeFile(portal_->tokenFile(), "0b5d7a5e-3f0c-4d8e-9a4e-2f1f6c2b9d11\n"));
    agent_.emplace();
    ASSERT_TRUE(start(true)) << diagnostics();
    ASSERT_TRUE(agent_->next("frame")) << diagnostics();
    endAgent();
    GTEST_SKIP() << "the portal's remote desktop is version " << portal_->remoteDesktopVersion()
                 << ", which keeps no session across starts";
  }
  agent_.emplace();
  ASSERT_TRUE(start(false)) << diagnostics();
  ASSERT_TRUE(agent_->next("frame")) << diagnostics();
  endAgent();

  struct stat file {}, dir {};
  ASSERT_EQ(stat(portal_->tokenFile().c_str(), &file), 0) << diagnostics();
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((portal_->tokenFile().substr(0, portal_->tokenFile().rfind('/'))).c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_EQ(portal_->requests().find("restore_data=yes"), std::string::npos) << portal_->requests();
  // The token never shows in what the agent writes.
  const std::string token = readFileText(portal_->tokenFile());
  EXPECT_EQ(agent_->process().stderrText().find(token.substr(0, token.size() - 1)), std::string::npos);

  // The next agent hands it back: the portal gives the backend what the
  // person allowed before, so nothing would be asked.
  agent_.emplace();
  ASSERT_TRUE(start(false)) << diagnostics();
  ASSERT_TRUE(agent_->next("frame")) << diagnostics();
  EXPECT_NE(portal_->requests().find("restore_data=yes"), std::string::npos) << portal_->requests();
  endAgent();
}

TEST_F(AgentThroughPortal, AViewOnlyStartKeepsItsOwnTokenAndTheNextAsksNothing) {
  startPortal("approve");
  if (!viewOnlyCastsAlone()) {
    GTEST_SKIP() << "this portal's remote desktop (version " << portal_->remoteDesktopVersion()
                 << ") keeps its sessions, so view-only starts use it as the other starts do";
  }
  agent_.emplace();
  ASSERT_TRUE(start(false)) << diagnostics();
  ASSERT_TRUE(agent_->next("frame")) << diagnostics();
  endAgent();

  const std::string first = portal_->requests();
  EXPECT_NE(first.find("CreateSession via=ScreenCast"), std::string::npos) << first;
  EXPECT_EQ(first.find("via=RemoteDesktop"), std::string::npos) << first;
  EXPECT_NE(first.find("via=ScreenCast dialog=yes"), std::string::npos) << first;
  struct stat file {}, dir {};
  ASSERT_EQ(stat(portal_->viewTokenFile().c_str(), &file), 0) << diagnostics();
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((portal_->viewTokenFile().substr(0, portal_->viewTokenFile().rfind('/'))).c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  // The remote-desktop token is another's: it is left alone.
  EXPECT_NE(stat(portal_->tokenFile().c_str(), &file), 0);
  const std::string token = readFileText(portal_->viewTokenFile());
  ASSERT_GT(token.size(), 1u);
  EXPECT_EQ(agent_->process().stderrText().find(token.substr(0, token.size() - 1)), std::string::npos);

  // The next view-only agent hands it back, and nobody is asked.
  agent_.emplace();
  ASSERT_TRUE(start(false)) << diagnostics();
  ASSERT_TRUE(agent_->next("frame")) << diagnostics();
  endAgent();
  const std::string second = requestsSince(first.size());
  EXPECT_NE(second.find("SelectSources restore_data=yes"), std::string::npos) << second;
  EXPECT_NE(second.find("via=ScreenCast dialog=no"), std::string::npos) << second;
  EXPECT_EQ(second.find("dialog=yes"), std::string::npos) << second;
  EXPECT_TRUE(platform::wayland::readRestoreToken(portal_->viewTokenFile()));
}

TEST_F(AgentThroughPortal, AViewOnlyTokenThatIsNotOursAloneOrNotATokenIsIgnored) {
  startPortal("approve");
  if (!viewOnlyCastsAlone()) GTEST_SKIP() << "view-only starts use the remote-desktop session on this portal";
  // A token the portal would honour, from a start of our own.
  agent_.emplace();
  ASSERT_TRUE(start(false)) << diagnostics();
  ASSERT_TRUE(agent_->next("frame")) << diagnostics();
  endAgent();
  const std::string path = portal_->viewTokenFile();

  struct Case {
    const char* name;
    std::function<bool()> spoil;  // false: this machine cannot make the case
  };
  const std::vector<Case> cases{
      {"owned by another user", [&] { return chown(path.c_str(), 65534, 65534) == 0; }},
      {"writable by others", [&] { return chmod(path.c_str(), 0622) == 0; }},
      {"not a token", [&] { return writeFile(path, "restore me please\n") && chmod(path.c_str(), 0600) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.spoil()) {
      ADD_FAILURE() << "could not prepare the file";
      continue;
    }
    const std::size_t before = portal_->requests().size();
    agent_.emplace();
    ASSERT_TRUE(start(false)) << diagnostics();
    ASSERT_TRUE(agent_->next("frame")) << diagnostics();
    endAgent();
    const std::string requests = requestsSince(before);
    EXPECT_NE(requests.find("SelectSources restore_data=no"), std::string::npos) << requests;
    EXPECT_NE(requests.find("via=ScreenCast dialog=yes"), std::string::npos) << requests;
    // The person's new answer is kept in a file of our own again.
    struct stat file {};
    ASSERT_EQ(stat(path.c_str(), &file), 0);
    EXPECT_EQ(file.st_uid, geteuid());
    EXPECT_EQ(file.st_mode & 0777, 0600u);
  }
}

TEST_F(AgentThroughPortal, ControlBesideAViewOnlyCastAsksForRemoteDesktopAndTakesInput) {
  startPortal("approve");
  if (!viewOnlyCastsAlone()) GTEST_SKIP() << "view-only starts use the remote-desktop session on this portal";
  const std::string kViewing = "6f1c8a52-3d4e-4b7a-9c1d-2e3f4a5b6c7d";
  const std::string kControlling = "0a9b8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d";
  testing::WaylandTestClient client(1280, 720, "00ff00");
  ASSERT_TRUE(client.next("ready"));
  agent_.emplace(std::vector<std::string>{"--multi-capture"});
  agent_->send({{"type", "start"}, {"channel", kViewing}, {"control", false}, {"audio", false}, {"quality", "performance"}});
  ASSERT_TRUE(agent_->next("monitors", 10s)) << diagnostics();
  ASSERT_TRUE(agent_->next("frame")) << diagnostics();
  const std::size_t viewOnly = portal_->requests().size();

  // A channel with control cannot use the view-only cast: the portal is
  // asked for remote desktop, and its input reaches the window.
  agent_->send({{"type", "start"}, {"channel", kControlling}, {"control", true}, {"audio", false}, {"quality", "performance"}});
  auto monitors = agent_->next("monitors", 10s);
  ASSERT_TRUE(monitors) << diagnostics();
  EXPECT_EQ((*monitors).value("channel", ""), kControlling) << *monitors;
  bool framed = false;
  for (int i = 0; i < 20 && !framed; ++i) {
    auto frame = agent_->next("frame");
    ASSERT_TRUE(frame) << diagnostics();
    framed = frame->value("channel", "") == kControlling;
  }
  EXPECT_TRUE(framed) << "no frame of the controlled channel";
  const std::string requests = requestsSince(viewOnly);
  EXPECT_NE(requests.find("CreateSession via=RemoteDesktop"), std::string::npos) << requests;
  EXPECT_NE(requests.find("via=RemoteDesktop dialog=yes"), std::string::npos) << requests;

  agent_->send({{"type", "pointer"}, {"channel", kControlling}, {"action", "down"}, {"x", 0.5}, {"y", 0.5}, {"button", 0}});
  agent_->send({{"type", "pointer"}, {"channel", kControlling}, {"action", "up"}, {"x", 0.5}, {"y", 0.5}, {"button", 0}});
  agent_->send({{"type", "key"}, {"channel", kControlling}, {"code", "KeyA"}, {"action", "down"}});
  agent_->send({{"type", "key"}, {"channel", kControlling}, {"code", "KeyA"}, {"action", "up"}});
  for (const char* line : {"button 272 1", "button 272 0", "key 30 1", "key 30 0"}) {
    agent_->collect(50ms);
    EXPECT_TRUE(client.next(line)) << line << " not among:\n"
                                   << ::testing::PrintToString(client.lines()) << "\n"
                                   << diagnostics();
  }
  for (const json& packet : agent_->seen()) EXPECT_NE(packet.value("type", ""), "error") << packet;
  endAgent();
}

TEST_F(AgentThroughPortal, ADeclinedOrUnansweredRequestIsARefusalNotAHang) {
  struct Case {
    const char* mode;
    std::chrono::milliseconds answerBound;
  };
  for (const Case& c : {Case{"deny", 3s}, Case{"silent", 1500ms}}) {
    SCOPED_TRACE(c.mode);
    startPortal(c.mode, c.answerBound);
    agent_.emplace();
    agent_->send({{"type", "start"}, {"control", true}, {"audio", false}, {"quality", "performance"}});
    auto error = agent_->next("error", c.answerBound + 5s);
    ASSERT_TRUE(error) << diagnostics();
    EXPECT_EQ((*error)["code"], -3801) << *error << "\n" << diagnostics();
    EXPECT_FALSE(agent_->next("frame", 500ms));
    endAgent();
    agent_.reset();
    portal_.reset();
  }
}

// The portal's backend hangs before anything is shown to the person: that is
// a portal that is stuck, not a person who declined (which is never tried
// again).
TEST_F(AgentThroughPortal, AStepThatAsksNobodyAndNeverAnswersIsAnInterruptionNotARefusal) {
  // Hung on its call, or on the answer after it.
  for (const char* how : {"stopped", "stuck"}) {
    SCOPED_TRACE(how);
    const bool stopped = std::string(how) == "stopped";
    startPortal(stopped ? "approve" : "stuck");
    const pid_t backend = mutter_->pidOf("test_portal_backend");
    ASSERT_GT(backend, 0);
    if (stopped) {
      ASSERT_EQ(::kill(backend, SIGSTOP), 0);
    }
    agent_.emplace();
    agent_->send({{"type", "start"}, {"control", true}, {"audio", false}, {"quality", "performance"}});
    auto error = agent_->next("error", 15s);
    if (stopped) ::kill(backend, SIGCONT);
    ASSERT_TRUE(error) << diagnostics();
    EXPECT_EQ((*error)["code"], -3805) << *error << "\n" << diagnostics();
    endAgent();
    agent_.reset();
    portal_.reset();
  }
}

// The person has the portal's question in front of them and the host goes
// away: the agent ends at the end of its input, not when the question times
// out.
TEST_F(AgentThroughPortal, AnUnansweredRequestDoesNotHoldTheEndOfInput) {
  startPortal("silent", 60s);
  agent_.emplace();
  agent_->send({{"type", "start"}, {"control", true}, {"audio", false}, {"quality", "performance"}});
  agent_->collect(1500ms);
  const auto closed = std::chrono::steady_clock::now();
  agent_->process().closeStdin();
  auto exit = agent_->process().waitForExit(10s);
  ASSERT_TRUE(exit) << "the agent waited for the person's answer after the end of its input";
  EXPECT_TRUE(exit->exitedWith(0)) << exit->code << " " << exit->signal << "\n" << diagnostics();
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 5s);
}

// The portal stops answering while a stream with input runs: remote input
// and a new set-up wait on the bus thread within their bounds, never on the
// main loop, and the end of input still ends the agent.
TEST_F(AgentThroughPortal, AStoppedPortalHoldsNeitherTheMainLoopNorTheEnd) {
  startPortal("approve");
  agent_.emplace();
  ASSERT_TRUE(start(true)) << diagnostics();
  ASSERT_TRUE(agent_->next("frame")) << diagnostics();
  const pid_t frontend = mutter_->pidOf("xdg-desktop-portal");
  ASSERT_GT(frontend, 0);
  ASSERT_EQ(::kill(frontend, SIGSTOP), 0);
  for (int i = 0; i < 50; ++i) {
    agent_->send({{"type", "pointer"}, {"action", "move"}, {"x", i / 50.0}, {"y", 0.5}});
  }
  agent_->send({{"type", "key"}, {"code", "KeyA"}, {"action", "down"}});
  agent_->send({{"type", "key"}, {"code", "KeyA"}, {"action", "up"}});
  agent_->send({{"type", "quality"}, {"quality", "balanced"}});
  const auto asked = std::chrono::steady_clock::now();
  agent_->send({{"type", "advanced"}, {"id", "held"}, {"action", "inputBlock"}, {"enabled", true}});
  auto answer = agent_->next("advancedResult", 3s);
  EXPECT_TRUE(answer) << diagnostics();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms) << "the main loop waited on the portal";
  const auto closed = std::chrono::steady_clock::now();
  agent_->process().closeStdin();
  auto exit = agent_->process().waitForExit(10s);
  ::kill(frontend, SIGCONT);
  ASSERT_TRUE(exit) << "the agent did not end at the end of its input";
  EXPECT_TRUE(exit->exitedWith(0)) << exit->code << " " << exit->signal << "\n" << diagnostics();
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 5s);
}

TEST_F(AgentThroughPortal, ThePortalGoingAwayEndsTheStreamWithAnInterruption) {
  startPortal("approve");
  agent_.emplace();
  ASSERT_TRUE(start(false)) << diagnostics();
  ASSERT_TRUE(agent_->next("frame")) << diagnostics();
  portal_->stopFrontend();
  auto error = agent_->next("error", 10s);
  ASSERT_TRUE(error) << diagnostics();
  EXPECT_EQ((*error)["code"], -3805) << *error << "\n" << diagnostics();
  endAgent();
}

}  // namespace
}  // namespace corvane
