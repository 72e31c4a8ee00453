// The Linux exclusive-playback service against stand-ins for the desktop: a
// private session bus with a holder of the card's reservation name, a private
// sound server whose default sink says which card it plays on, and an ALSA
// configuration in which the card's PCM keeps what it played.

#include "agent/audio/exclusive_audio.hpp"
#include "platform/audio_output.hpp"
#include "tests/x11/alsa_stand_in.hpp"
#include "tests/x11/pulse_server.hpp"
#include "tests/x11/session_bus.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

namespace corvane {
namespace exclusive_playback_test {
namespace {

using namespace std::chrono_literals;
using testing::AlsaStandIn;
using testing::PulseServer;
using testing::ReservationHolder;
using testing::SessionBus;

const std::string kCard0 = "org.freedesktop.ReserveDevice1.Audio0";
const std::string kAlsaCardSink = "sink_properties='device.api=alsa alsa.card=0 alsa.device=0'";

std::vector<std::uint8_t> pattern(std::size_t bytes, std::uint8_t seed) {
  std::vector<std::uint8_t> out(bytes);
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return out;
}

std::int64_t pendingOf(ExclusiveAudio& player) {
  std::lock_guard<std::mutex> hold(player.lock);
  return player.pending;
}

bool waitForPendingAtMost(ExclusiveAudio& player, std::int64_t most, std::chrono::milliseconds timeout) {
  const auto giveUp = std::chrono::steady_clock::now() + timeout;
  while (pendingOf(player) > most) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class ExclusivePlayback : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus.running()) << bus.problem(); }

  void startSoundServer(const std::string& sinkArguments) {
    pulse = std::make_unique<PulseServer>(sinkArguments);
    ASSERT_TRUE(pulse->running()) << pulse->problem();
  }

  SessionBus bus;
  std::unique_ptr<PulseServer> pulse;
};

TEST_F(ExclusivePlayback, TakesTheCardFromAHolderThatLetsGoPlaysEveryByteAndGivesTheCardBack) {
  startSoundServer(kAlsaCardSink);
  AlsaStandIn card(AlsaStandIn::Pace::instant);
  ReservationHolder server(kCard0, ReservationHolder::Policy::releases);
  ASSERT_TRUE(server.waitUntilHolding(true, 2s));

  auto output = platform::makeSystemAudioOutput();
  std::vector<std::uint8_t> sent;
  {
    ExclusiveAudio player(*output);
    ASSERT_TRUE(player.open());
    EXPECT_EQ(server.releaseRequests(), 1);
    const auto owner = bus.ownerOf(kCard0);
    EXPECT_FALSE(owner.empty());
    EXPECT_NE(owner, server.uniqueName());
    EXPECT_TRUE(server.waitUntilHolding(false, 2s));  // told by the bus, a moment later

    for (std::uint8_t seed : {1, 2, 3}) {
      const auto chunk = pattern(seed == 3 ? 4 : 16384, seed);
      ASSERT_TRUE(player.write(chunk));
      sent.insert(sent.end(), chunk.begin(), chunk.end());
    }
    EXPECT_TRUE(waitForPendingAtMost(player, 0, 3s)) << "still pending: " << pendingOf(player);
    player.close();
    EXPECT_FALSE(player.write(pattern(4, 9)));
  }
  EXPECT_TRUE(server.waitUntilHolding(true, 3s)) << "the sound server never got its card back";
  EXPECT_EQ(card.played(0), sent);
}

TEST_F(ExclusivePlayback, PendingChunksAreCountedAgainstTheDevicesPlayback) {
  startSoundServer(kAlsaCardSink);
  AlsaStandIn card(AlsaStandIn::Pace::realTime);
  auto output = platform::makeSystemAudioOutput();
  ExclusiveAudio player(*output);
  ASSERT_TRUE(player.open());

  const auto chunk = pattern(16384, 5);  // 85 ms each: twelve are a second of sound
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(player.write(chunk)) << "chunk " << i + 1;
  EXPECT_FALSE(player.write(chunk)) << "the thirteenth, sent faster than the card plays";
  // Once the card has played the first chunk out, there is room for one more.
  ASSERT_TRUE(waitForPendingAtMost(player, 11, 2s));
  EXPECT_TRUE(player.write(chunk));
}

enum class Obstacle { holderRefuses, holderNeverAnswers, holderAtHighestPriority, outputIsNoAlsaCard, noSessionBus };

struct RefusalCase {
  const char* name;
  Obstacle obstacle;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class ExclusivePlaybackRefusal : public ExclusivePlayback, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ExclusivePlaybackRefusal, LeavesTheCardAndItsHolderAlone) {
  const Obstacle obstacle = GetParam().obstacle;
  startSoundServer(obstacle == Obstacle::outputIsNoAlsaCard ? "" : kAlsaCardSink);
  AlsaStandIn card(AlsaStandIn::Pace::instant);
  std::optional<ReservationHolder> holder;
  if (obstacle == Obstacle::holderAtHighestPriority) {
    holder.emplace(kCard0, ReservationHolder::Policy::refuses, INT32_MAX);
  } else if (obstacle == Obstacle::holderRefuses) {
    holder.emplace(kCard0, ReservationHolder::Policy::refuses);
  } else if (obstacle == Obstacle::holderNeverAnswers) {
    holder.emplace(kCard0, ReservationHolder::Policy::silent);
  } else {
    holder.emplace(kCard0, ReservationHolder::Policy::releases);
  }
  ASSERT_TRUE(holder->waitUntilHolding(true, 2s));
  if (obstacle == Obstacle::noSessionBus) setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);

  auto output = platform::makeSystemAudioOutput();
  {
    ExclusiveAudio player(*output);
    EXPECT_FALSE(player.open());
    EXPECT_FALSE(player.write(pattern(4, 1)));
  }
  if (obstacle == Obstacle::noSessionBus) setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

  EXPECT_TRUE(holder->holding());
  EXPECT_EQ(bus.ownerOf(kCard0), holder->uniqueName());
  EXPECT_FALSE(card.opened(0));
  // A holder that nothing can outbid is not even asked; nor is one of a sink
  // that is no ALSA card, nor one we cannot reach. One that never answers is
  // given up on (the test's own time limit holds the wait to account).
  const bool asked = obstacle == Obstacle::holderRefuses || obstacle == Obstacle::holderNeverAnswers;
  EXPECT_EQ(holder->releaseRequests(), asked ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Obstacles, ExclusivePlaybackRefusal,
                         ::testing::Values(RefusalCase{"HolderRefuses", Obstacle::holderRefuses},
                                           RefusalCase{"HolderNeverAnswers", Obstacle::holderNeverAnswers},
                                           RefusalCase{"HolderAtHighestPriority", Obstacle::holderAtHighestPriority},
                                           RefusalCase{"OutputIsNoAlsaCard", Obstacle::outputIsNoAlsaCard},
                                           RefusalCase{"NoSessionBus", Obstacle::noSessionBus}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExclusivePlayback, WithoutASoundServerTakesAlsasDefaultCard) {
  setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
  AlsaStandIn card(AlsaStandIn::Pace::instant, 2);
  const std::string card2 = "org.freedesktop.ReserveDevice1.Audio2";
  auto output = platform::makeSystemAudioOutput();
  {
    ExclusiveAudio player(*output);
    ASSERT_TRUE(player.open());
    EXPECT_FALSE(bus.ownerOf(card2).empty());
    EXPECT_TRUE(player.write(pattern(64, 3)));
    EXPECT_TRUE(waitForPendingAtMost(player, 0, 2s));
  }
  unsetenv("PULSE_SERVER");
  EXPECT_TRUE(bus.waitUntilUnowned(card2, 2s));
  EXPECT_EQ(card.played(2), pattern(64, 3));
  EXPECT_FALSE(card.opened(0));
}

// The host's writes and the playback thread's completions meet only at the
// pending count; a long stream through both keeps every byte in order.
TEST(ExclusivePlaybackConcurrency, AStreamKeptAtTheLimitPlaysEveryByteInOrder) {
  SessionBus bus;
  ASSERT_TRUE(bus.running()) << bus.problem();
  setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
  AlsaStandIn card(AlsaStandIn::Pace::instant);
  auto output = platform::makeSystemAudioOutput();
  std::vector<std::uint8_t> sent;
  {
    ExclusiveAudio player(*output);
    ASSERT_TRUE(player.open());
    for (int i = 0; i < 300; ++i) {
      const auto chunk = pattern(4 * static_cast<std::size_t>(1 + (i * 37) % 4096), static_cast<std::uint8_t>(i));
      // Refused only at the limit; the card makes room again.
      while (!player.write(chunk)) ASSERT_TRUE(waitForPendingAtMost(player, ExclusiveAudio::kMaxPending - 1, 2s));
      sent.insert(sent.end(), chunk.begin(), chunk.end());
    }
    EXPECT_TRUE(waitForPendingAtMost(player, 0, 2s));
  }
  unsetenv("PULSE_SERVER");
  EXPECT_TRUE(card.played(0) == sent) << card.played(0).size() << " bytes played of " << sent.size();
}

}  // namespace
}  // namespace exclusive_playback_test
}  // namespace corvane
