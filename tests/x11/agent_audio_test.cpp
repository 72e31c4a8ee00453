// The agent binary on a real X server with a private sound server: computer
// audio played into the default output reaches the host as "audio" packets
// of the stream's format, only when the session asked for audio, and a
// missing sound server costs the session nothing but its sound.

#include "tests/x11/agent_session.hpp"
#include "tests/x11/pulse_server.hpp"
#include "tests/x11/xvfb.hpp"

#include "agent/base64.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <optional>

namespace corvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::vector<float> samplesOf(const json& packet) {
  auto bytes = base64Decode(packet.at("pcm").get<std::string>());
  if (!bytes || bytes->size() % 4 != 0) return {};
  std::vector<float> samples(bytes->size() / 4);
  std::memcpy(samples.data(), bytes->data(), bytes->size());
  return samples;
}

class AgentAudioOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.running());
    ASSERT_TRUE(pulse_.running()) << pulse_.problem();
  }

  testing::AgentSession& startAgent(bool audio) {
    agent_.emplace();
    agent_->send({{"type", "start"}, {"control", false}, {"audio", audio}});
    EXPECT_TRUE(agent_->next("monitors"));
    return *agent_;
  }

  testing::Xvfb xvfb_{1280, 720};
  testing::PulseServer pulse_;
  std::optional<testing::AgentSession> agent_;
};

TEST_F(AgentAudioOnX11, AToneOnTheDefaultOutputArrivesAsAudioPacketsOfTheStreamFormat) {
  auto& agent = startAgent(true);
  ASSERT_TRUE(agent.next("frame"));
  // The null sink's monitor takes a moment (about two seconds here) before
  // its first block; the recording runs once one arrives.
  auto first = agent.next("audio", 8s);
  ASSERT_TRUE(first);
  auto player = pulse_.playTone(1000, 6);

  // The leading blocks may be silence from before the tone: gather the loud
  // part of the next two seconds.
  std::vector<float> left;
  std::size_t packets = 0;
  for (const json& p : agent.collect(2s)) {
    if (p["type"] != "audio") continue;
    ++packets;
    EXPECT_EQ(p["sampleRate"], 48000) << p.dump().substr(0, 200);
    EXPECT_EQ(p["channels"], 2);
    const auto samples = samplesOf(p);
    ASSERT_FALSE(samples.empty());
    ASSERT_EQ(samples.size() % 2, 0u);
    // About 10 ms a block.
    EXPECT_GE(samples.size() / 2, 48u);
    EXPECT_LE(samples.size() / 2, 4800u);
    for (std::size_t i = 0; i < samples.size(); i += 2) {
      EXPECT_FLOAT_EQ(samples[i], samples[i + 1]);  // the tone is the same on both sides
      left.push_back(samples[i]);
    }
  }
  ASSERT_GT(packets, 20u);

  // From the first loud sample on, count the sign changes of the tone.
  std::size_t start = 0;
  while (start < left.size() && std::fabs(left[start]) < 0.1f) ++start;
  ASSERT_LT(start + 48000 / 2, left.size()) << "no half second of tone after the silence";
  const std::size_t span = 48000 / 2;
  float peak = 0;
  std::size_t crossings = 0;
  for (std::size_t i = start + 1; i < start + span; ++i) {
    peak = std::max(peak, std::fabs(left[i]));
    if ((left[i - 1] < 0) != (left[i] < 0)) ++crossings;
  }
  EXPECT_GT(peak, 0.3f);
  EXPECT_LE(peak, 1.0f);
  // 1000 Hz over half a second crosses zero about 1000 times.
  EXPECT_NEAR(static_cast<double>(crossings), 1000.0, 60.0);
}

TEST_F(AgentAudioOnX11, ASessionWithoutAudioGetsNoAudioPackets) {
  auto& agent = startAgent(false);
  auto player = pulse_.playTone(1000, 5);
  std::size_t frames = 0;
  // Longer than a recording takes to deliver its first block.
  for (const json& p : agent.collect(3500ms)) {
    EXPECT_NE(p["type"], "audio");
    if (p["type"] == "frame") ++frames;
  }
  EXPECT_GT(frames, 0u);
}

TEST_F(AgentAudioOnX11, ASessionWithAudioAndNoSoundServerStillStreamsItsPicture) {
  // The variable outlives the agent's start only; the fixture's server keeps
  // running but is not the one the agent looks for.
  setenv("PULSE_SERVER", "unix:/nonexistent/corvane-no-server", 1);
  auto& agent = startAgent(true);
  setenv("PULSE_SERVER", pulse_.address().c_str(), 1);
  std::size_t frames = 0;
  for (const json& p : agent.collect(3500ms)) {
    EXPECT_NE(p["type"], "audio");
    EXPECT_NE(p["type"], "error") << p;
    if (p["type"] == "frame") ++frames;
  }
  EXPECT_GT(frames, 0u);
}

}  // namespace
}  // namespace corvane
