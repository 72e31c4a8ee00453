#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "agent/audio/audio_packet.hpp"
#include "agent/base64.hpp"
#include "tests/support/sim_agent.hpp"

namespace corvane {
namespace {

using namespace platform;
using platform::sim::Call;
using testing::SimAgent;

constexpr const char* kName = "0B7A59A1-3C2D-4E5F-8A9B-0C1D2E3F4A5B";
constexpr const char* kWarning =
    "Computer audio format could not be read. Screen sharing will continue without this audio packet.";

// A mono 16-bit block owning its samples.
SampleBuffer monoBlock(std::vector<std::int16_t> samples, double rate = 48000) {
  auto memory = std::make_shared<std::vector<std::int16_t>>(std::move(samples));
  SampleBuffer sample;
  sample.audioFormat = AudioStreamFormat{rate, kAudioFormatLinearPCM,
                                         kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 2, 1, 2, 1, 16};
  sample.audioBuffers.mBuffers = {{1, static_cast<std::uint32_t>(memory->size() * 2), memory->data()}};
  sample.audioFrames = static_cast<std::int64_t>(memory->size());
  sample.storage = memory;
  return sample;
}

SampleBuffer bigEndianBlock() {
  auto sample = monoBlock(std::vector<std::int16_t>(480));
  sample.audioFormat->mFormatFlags |= kAudioFormatFlagIsBigEndian;
  return sample;
}

TEST(AudioPacket, TakesRateAndChannelsFromTheFormat) {
  const auto packet = corvaneAudioPacket(monoBlock(std::vector<std::int16_t>(480, 16384)));
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->sampleRate, 48000);
  EXPECT_EQ(packet->channels, 1);
  EXPECT_EQ(packet->pcm.size(), 1920u);

  const auto fractional = corvaneAudioPacket(monoBlock(std::vector<std::int16_t>(441), 44100.9));
  ASSERT_TRUE(fractional);
  EXPECT_EQ(fractional->sampleRate, 44100);
}

TEST(AudioPacket, RefusesInvalidSamplesAndBufferListsOutsideTheirSizeLimits) {
  auto invalid = monoBlock(std::vector<std::int16_t>(16));
  invalid.valid = false;
  EXPECT_FALSE(corvaneAudioPacket(invalid));

  auto formatless = monoBlock(std::vector<std::int16_t>(16));
  formatless.audioFormat.reset();
  EXPECT_FALSE(corvaneAudioPacket(formatless));

  auto empty = monoBlock(std::vector<std::int16_t>(16));
  empty.audioBuffers.mBuffers.clear();
  EXPECT_FALSE(corvaneAudioPacket(empty));

  // 256 buffers need 8 + 256 x 16 bytes, past the 4096-byte limit.
  auto huge = monoBlock(std::vector<std::int16_t>(16));
  huge.audioFormat->mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
  huge.audioBuffers.mBuffers.resize(256, huge.audioBuffers.mBuffers[0]);
  EXPECT_FALSE(corvaneAudioPacket(huge));
}

class EmitAudio : public ::testing::Test {
 protected:
  void SetUp() override { agent.useTwoDisplays(); }

  // Sends `sample` through the current stream and waits for the audio queue.
  void deliver(const std::shared_ptr<Capture>& channel, const SampleBuffer& sample) {
    ASSERT_TRUE(agent.screenCapture.lastStream()->deliver(sample, OutputType::audio));
    SimAgent::drain(channel->audioQueue);
  }

  SimAgent agent;
};

TEST_F(EmitAudio, AReadableBlockBecomesOneAudioPacket) {
  auto channel = agent.makeChannel(kName);
  ASSERT_TRUE(agent.startSession(channel, false, true));
  agent.output.clear();
  std::vector<std::int16_t> samples(480);
  for (int i = 0; i < 480; ++i) samples[i] = static_cast<std::int16_t>(i * 60 - 14000);
  deliver(channel, monoBlock(samples));

  const auto packets = agent.output.packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0]["type"], "audio");
  EXPECT_EQ(packets[0]["channel"], kName);
  EXPECT_EQ(packets[0]["sampleRate"], 48000);
  EXPECT_EQ(packets[0]["channels"], 1);
  EXPECT_EQ(packets[0].size(), 5u);
  const auto pcm = base64Decode(packets[0]["pcm"].get<std::string>());
  ASSERT_TRUE(pcm);
  ASSERT_EQ(pcm->size(), 1920u);
  for (int i = 0; i < 480; ++i) {
    float value;
    std::memcpy(&value, pcm->data() + i * 4, 4);
    EXPECT_EQ(value, samples[i] / 32768.0f) << i;
  }
}

TEST_F(EmitAudio, WarnsOncePerSessionAboutUnreadableBlocks) {
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel, false, true));
  agent.output.clear();
  for (int i = 0; i < 5; ++i) deliver(channel, bigEndianBlock());
  deliver(channel, monoBlock(std::vector<std::int16_t>(480)));  // readable ones still go out
  deliver(channel, bigEndianBlock());
  EXPECT_EQ(agent.output.types(), (std::vector<std::string>{"warning", "audio"}));
  EXPECT_EQ(agent.output.packets("warning")[0], (nlohmann::json{{"type", "warning"}, {"message", kWarning}}));

  // A display switch whose old stream will not stop leaves the channel idle,
  // so the host may start a new session, which may warn once more.
  agent.screenCapture.failNext(Call::stopCapture, Failure{"SCStreamErrorDomain", -3808, "no"});
  agent.spawn(channel, [](Capture& c) { return c.select(1); });
  ASSERT_TRUE(agent.runUntil([&] { return !channel->switching && !channel->capture; }));
  ASSERT_TRUE(agent.startSession(channel, false, true));
  agent.output.clear();
  deliver(channel, bigEndianBlock());
  deliver(channel, bigEndianBlock());
  EXPECT_EQ(agent.output.types(), (std::vector<std::string>{"warning"}));
}

TEST_F(EmitAudio, InvalidOrEmptyBlocksAreDroppedWithoutAWarning) {
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel, false, true));
  agent.output.clear();
  auto invalid = bigEndianBlock();
  invalid.valid = false;
  auto empty = bigEndianBlock();
  empty.audioFrames = 0;
  deliver(channel, invalid);
  deliver(channel, empty);
  EXPECT_TRUE(agent.output.lines().empty());
  EXPECT_FALSE(channel->audioWarningEmitted);
}

TEST_F(EmitAudio, WithAudioNotAllowedNothingIsWrittenAtAll) {
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel, false, false));
  agent.output.clear();
  EXPECT_FALSE(agent.screenCapture.lastStream()->hasOutput(OutputType::audio));
  // Even a block that reaches the channel some other way writes nothing.
  channel->emitAudio(monoBlock(std::vector<std::int16_t>(480)));
  channel->emitAudio(bigEndianBlock());
  EXPECT_TRUE(agent.output.lines().empty());
  EXPECT_FALSE(channel->audioWarningEmitted);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

class EmitAudioConcurrency : public EmitAudio {};

TEST_F(EmitAudioConcurrency, AudioAndFramesGoOutTogetherWithoutMixingLines) {
  auto channel = agent.makeChannel(kName);
  ASSERT_TRUE(agent.startSession(channel, false, true));
  agent.output.clear();
  auto stream = agent.screenCapture.lastStream();
  constexpr int kEach = 30;
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(stream->deliver(platform::sim::SimScreenCapture::solidFrame(8, 8, 1, 2, 3)));
    ASSERT_TRUE(stream->deliver(monoBlock(std::vector<std::int16_t>(480, static_cast<std::int16_t>(i))),
                                OutputType::audio));
  }
  SimAgent::drain(channel->queue);
  SimAgent::drain(channel->audioQueue);
  int frames = 0, audio = 0;
  for (const auto& packet : agent.output.packets()) {  // every line parses on its own
    frames += packet["type"] == "frame";
    audio += packet["type"] == "audio";
  }
  EXPECT_EQ(frames, kEach);
  EXPECT_EQ(audio, kEach);
}

}  // namespace
}  // namespace corvane
