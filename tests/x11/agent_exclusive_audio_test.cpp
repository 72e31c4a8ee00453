// The production agent's exclusive-audio job over pipes, as the host runs it,
// against stand-ins for the desktop: the card behind the default output is
// taken from its holder for the job's life and handed back however the job
// ends, what the host sent is what the card played, and a sender that runs
// ahead of the card's playback is refused.

#include "agent/base64.hpp"
#include "tests/support/process.hpp"
#include "tests/x11/alsa_stand_in.hpp"
#include "tests/x11/pulse_server.hpp"
#include "tests/x11/session_bus.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::AlsaStandIn;
using testing::ChildProcess;
using testing::PulseServer;
using testing::ReservationHolder;
using testing::SessionBus;
using testing::SpawnOptions;

const std::string agent = CORVANE_BIN_DIR "/CorvaneNative";
const std::string kCard0 = "org.freedesktop.ReserveDevice1.Audio0";

std::vector<std::uint8_t> pattern(std::size_t bytes, std::uint8_t seed) {
  std::vector<std::uint8_t> out(bytes);
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(seed * 31 + i * 3 + (i >> 9));
  return out;
}

std::string pcmLine(const std::vector<std::uint8_t>& chunk) {
  return R"({"type":"pcm","data":")" + base64Encode(chunk) + "\"}\n";
}

class ExclusiveAudioOnLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.running()) << bus.problem();
    ASSERT_TRUE(pulse.running()) << pulse.problem();
  }

  // A job that said it is ready, holding the card.
  void startPlaying() {
    ASSERT_TRUE(server->waitUntilHolding(true, 2s));
    child = std::make_unique<ChildProcess>(agent, SpawnOptions{{"--exclusive-audio"}, {}});
    ASSERT_EQ(child->readStdoutLine(), R"({"ready":true})") << child->stderrText();
    EXPECT_EQ(bus.ownerPidOf(kCard0), child->pid());
    // The holder learns of the loss from the bus, a moment later.
    EXPECT_TRUE(server->waitUntilHolding(false, 2s));
  }

  bool stillRunning() { return !child->waitForExit(300ms).has_value(); }

  SessionBus bus;
  // The sound server's default sink plays on card 0.
  PulseServer pulse{"sink_properties='device.api=alsa alsa.card=0 alsa.device=0'"};
  std::optional<AlsaStandIn> card{std::in_place, AlsaStandIn::Pace::realTime};
  // Holds the card the way the sound server does, and lets go when asked.
  std::optional<ReservationHolder> server{std::in_place, kCard0, ReservationHolder::Policy::releases};
  std::unique_ptr<ChildProcess> child;
};

TEST_F(ExclusiveAudioOnLinux, TheCardPlaysExactlyWhatTheHostSent) {
  card.emplace(AlsaStandIn::Pace::instant);
  ASSERT_NO_FATAL_FAILURE(startPlaying());
  std::vector<std::uint8_t> sent;
  std::string lines;
  for (std::uint8_t seed = 1; seed <= 4; ++seed) {
    const auto chunk = pattern(seed == 4 ? 1000 : 16384, seed);
    sent.insert(sent.end(), chunk.begin(), chunk.end());
    lines += pcmLine(chunk);
  }
  ASSERT_TRUE(child->writeStdin(lines + R"({"type":"heartbeat"})" "\n"));
  EXPECT_TRUE(stillRunning());  // the card swallows it all at once
  ASSERT_TRUE(child->writeStdin(R"({"type":"stop"})" "\n"));
  auto exit = child->waitForExit(3s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exitedWith(0));
  EXPECT_EQ(card->played(0), sent);
}

enum class Ending { stop, endOfInput, watchdog, kill };

struct EndingCase {
  const char* name;
  Ending ending;
  int status;  // -1: killed
};

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

class ExclusiveAudioEnding : public ExclusiveAudioOnLinux, public ::testing::WithParamInterface<EndingCase> {};

// The watchdog's exit and a kill close nothing themselves: the kernel closes
// the PCM and the bus drops the name, and the sound server takes it back.
TEST_P(ExclusiveAudioEnding, GivesTheCardBackToTheSoundServer) {
  ASSERT_NO_FATAL_FAILURE(startPlaying());
  ASSERT_TRUE(child->writeStdin(pcmLine(pattern(16384, 7)) + R"({"type":"heartbeat"})" "\n"));
  ASSERT_TRUE(stillRunning());
  EXPECT_FALSE(server->holding());

  switch (GetParam().ending) {
    case Ending::stop:
      ASSERT_TRUE(child->writeStdin(R"({"type":"stop"})" "\n"));
      break;
    case Ending::endOfInput:
      child->closeStdin();
      break;
    case Ending::watchdog:
      break;  // no more heartbeats
    case Ending::kill:
      child->kill(SIGKILL);
      break;
  }
  auto exit = child->waitForExit(6s);
  ASSERT_TRUE(exit.has_value());
  if (GetParam().status >= 0) {
    EXPECT_TRUE(exit->exitedWith(GetParam().status)) << "code " << exit->code << " signal " << exit->signal;
  } else {
    EXPECT_EQ(exit->signal, SIGKILL);
  }
  EXPECT_TRUE(server->waitUntilHolding(true, 3s)) << "the sound server never got its card back";
  EXPECT_EQ(bus.ownerOf(kCard0), server->uniqueName());
}

INSTANTIATE_TEST_SUITE_P(Endings, ExclusiveAudioEnding,
                         ::testing::Values(EndingCase{"Stop", Ending::stop, 0},
                                           EndingCase{"EndOfInput", Ending::endOfInput, 0},
                                           EndingCase{"Watchdog", Ending::watchdog, 1},
                                           EndingCase{"Kill", Ending::kill, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The exact thirteenth is pinned in-process, where writes are microseconds
// apart; here a slow (sanitized, loaded) parser may let the card play a chunk
// out first, so the burst is twice the limit.
TEST_F(ExclusiveAudioOnLinux, TwelveChunksAheadOfTheCardAreAcceptedABurstBeyondEndsTheJob) {
  const auto chunk = pcmLine(pattern(16384, 2));  // 85 ms of sound each
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += chunk;

  ASSERT_NO_FATAL_FAILURE(startPlaying());
  ASSERT_TRUE(child->writeStdin(twelve));
  EXPECT_TRUE(stillRunning());
  ASSERT_TRUE(child->writeStdin(R"({"type":"stop"})" "\n"));
  ASSERT_TRUE(child->waitForExit(3s).has_value());
  ASSERT_TRUE(server->waitUntilHolding(true, 3s));

  // Two seconds of sound at once. Were they all taken, the job would wait
  // for more until its watchdog ended it with status 1.
  ASSERT_NO_FATAL_FAILURE(startPlaying());
  child->writeStdin(twelve + twelve);  // the job may stop reading halfway
  auto exit = child->waitForExit(3s);
  ASSERT_TRUE(exit.has_value()) << "every chunk was taken";
  EXPECT_TRUE(exit->exitedWith(0));
  EXPECT_EQ(child->readStdoutToEnd(0ms), "");
  EXPECT_TRUE(server->waitUntilHolding(true, 3s));
}

TEST_F(ExclusiveAudioOnLinux, AHolderThatRefusesKeepsTheCardAndTheJobSaysNotReady) {
  server.reset();
  server.emplace(kCard0, ReservationHolder::Policy::refuses);
  ASSERT_TRUE(server->waitUntilHolding(true, 2s));

  ChildProcess job(agent, SpawnOptions{{"--exclusive-audio"}, {}});
  EXPECT_EQ(job.readStdoutLine(), R"({"ready":false})");
  auto exit = job.waitForExit(5s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exitedWith(0));
  EXPECT_EQ(server->releaseRequests(), 1);
  EXPECT_TRUE(server->holding());
  EXPECT_EQ(bus.ownerOf(kCard0), server->uniqueName());
  EXPECT_FALSE(card->opened(0));
}

// The job holds the card at the highest priority and says so on the bus, so
// a second job (or any other program that needs the card alone) is refused
// without disturbing the first.
TEST_F(ExclusiveAudioOnLinux, ASecondJobFindsTheCardTakenAndLeavesItAlone) {
  ASSERT_NO_FATAL_FAILURE(startPlaying());
  ChildProcess second(agent, SpawnOptions{{"--exclusive-audio"}, {}});
  EXPECT_EQ(second.readStdoutLine(), R"({"ready":false})");
  auto exit = second.waitForExit(5s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exitedWith(0));

  EXPECT_EQ(bus.ownerPidOf(kCard0), child->pid());
  ASSERT_TRUE(child->writeStdin(pcmLine(pattern(4096, 3)) + R"({"type":"stop"})" "\n"));
  exit = child->waitForExit(3s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exitedWith(0));
  EXPECT_TRUE(server->waitUntilHolding(true, 3s));
}

}  // namespace
}  // namespace corvane
