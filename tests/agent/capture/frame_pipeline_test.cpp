#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "agent/base64.hpp"
#include "tests/support/sim_agent.hpp"

namespace corvane {
namespace {

using platform::FrameStatus;
using platform::sim::SimScreenCapture;
using testing::SimAgent;

// Records the quality of every encoding and answers with fixed bytes (or
// nothing, to stand for a failed encoding).
class RecordingEncoder final : public platform::ImageEncoder {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<double> qualities;
    bool fail = false;
  };
  explicit RecordingEncoder(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  std::span<const std::uint8_t> encodeJpeg(const platform::PixelBuffer&, double quality) override {
    std::lock_guard<std::mutex> hold(log_->mutex);
    log_->qualities.push_back(quality);
    if (log_->fail) return {};
    return bytes_;
  }

 private:
  std::shared_ptr<Log> log_;
  std::vector<std::uint8_t> bytes_{0xFF, 0xD8, 0x01, 0xFF, 0xD9};
};

class FramePipeline : public ::testing::Test {
 protected:
  void SetUp() override { agent.useTwoDisplays(); }

  // Delivers `sample` on the current stream and waits until the frames
  // queue has handled it.
  void deliver(const std::shared_ptr<Capture>& channel, const platform::SampleBuffer& sample,
               platform::OutputType type = platform::OutputType::screen) {
    agent.screenCapture.lastStream()->deliver(sample, type);
    SimAgent::drain(channel->queue);
  }

  SimAgent agent;
};

TEST_F(FramePipeline, AFrameBecomesOneJpegPacketOfTheStreamedPicture) {
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel));
  agent.output.clear();
  deliver(channel, SimScreenCapture::solidFrame(160, 90, /*b*/ 200, /*g*/ 40, /*r*/ 10));

  auto packets = agent.output.packets();
  ASSERT_EQ(packets.size(), 1u);
  const auto& frame = packets[0];
  ASSERT_EQ(frame.size(), 2u);  // exactly "type" and "jpeg"
  EXPECT_EQ(frame["type"], "frame");
  auto jpeg = base64Decode(frame["jpeg"].get<std::string>());
  ASSERT_TRUE(jpeg.has_value());

  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  ASSERT_EQ(tjDecompressHeader3(handle, jpeg->data(), jpeg->size(), &width, &height, &subsampling, &colourspace), 0);
  EXPECT_EQ(width, 160);
  EXPECT_EQ(height, 90);
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  ASSERT_EQ(tjDecompress2(handle, jpeg->data(), jpeg->size(), rgb.data(), width, 0, height, TJPF_RGB, 0), 0);
  tjDestroy(handle);
  EXPECT_NEAR(rgb[0], 10, 8);
  EXPECT_NEAR(rgb[1], 40, 8);
  EXPECT_NEAR(rgb[2], 200, 8);
}

TEST_F(FramePipeline, NumberedPicturesGiveTheFramesOfTheirWholePicturesAcrossAQualityChange) {
  // A backend that numbers its pictures and lists their changed rows lets the
  // channel's encoder splice; what reaches the host must not show it, also
  // when the preset changes in the middle of the stream.
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel));
  agent.output.clear();
  const int width = 96, height = 80;
  auto sample = SimScreenCapture::solidFrame(width, height, 30, 60, 90);
  auto* pixels = const_cast<std::uint8_t*>(sample.pixels->data);
  sample.pixels->source = 5;
  struct Step {
    int band;  // rows [band, band + 3) get a new colour
    const char* preset;
  } steps[] = {{0, "balanced"}, {20, "balanced"}, {77, "balanced"}, {40, "quality"}, {41, "quality"}};
  std::vector<std::vector<std::uint8_t>> expected;
  std::uint64_t sequence = 1;
  for (const Step& step : steps) {
    for (int y = step.band; y < step.band + 3; ++y) {
      for (int x = 0; x < width * 4; ++x) pixels[static_cast<std::size_t>(y) * width * 4 + x] ^= 0x5A;
    }
    sample.pixels->sequence = sequence;
    if (sequence > 1) sample.pixels->changedRows = std::vector<platform::RowSpan>{{step.band, step.band + 3}};
    ++sequence;
    channel->pictureQuality = step.preset;
    deliver(channel, sample);
    auto whole = *sample.pixels;
    whole.sequence = 0;
    whole.changedRows.reset();
    auto reference = platform::makeJpegImageEncoder();
    auto jpeg = reference->encodeJpeg(whole, std::string(step.preset) == "quality" ? 0.9 : 0.72);
    expected.emplace_back(jpeg.begin(), jpeg.end());
  }
  auto frames = agent.output.packets("frame");
  ASSERT_EQ(frames.size(), std::size(steps));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto jpeg = base64Decode(frames[i]["jpeg"].get<std::string>());
    ASSERT_TRUE(jpeg.has_value());
    EXPECT_EQ(*jpeg, expected[i]) << "frame " << i;
  }
}

TEST_F(FramePipeline, TheHandBuiltLineIsTheCompactJsonOfThePacket) {
  for (std::optional<std::string> name : {std::optional<std::string>{}, std::optional<std::string>{"A1b2C3d4-0000-4000-8000-00000000000F"}}) {
    auto channel = agent.makeChannel(name);
    ASSERT_TRUE(agent.startSession(channel));
    agent.output.clear();
    deliver(channel, SimScreenCapture::solidFrame(17, 9, 1, 2, 3));
    auto lines = agent.output.lines();
    ASSERT_EQ(lines.size(), 1u);
    auto packet = nlohmann::json::parse(lines[0]);
    std::string expected;
    ASSERT_TRUE(serialisePacket(packet, expected));
    EXPECT_EQ(lines[0], expected);
    EXPECT_EQ(packet.contains("channel"), name.has_value());
    if (name) {
      EXPECT_EQ(packet["channel"], *name);
    }
  }
}

TEST_F(FramePipeline, OnlyCompleteSamplesWithAPictureAreEncoded) {
  auto log = std::make_shared<RecordingEncoder::Log>();
  SimAgent recording([log] { return std::make_unique<RecordingEncoder>(log); });
  recording.useTwoDisplays();
  auto channel = recording.makeChannel();
  ASSERT_TRUE(recording.startSession(channel));
  recording.output.clear();
  auto stream = recording.screenCapture.lastStream();

  auto picture = SimScreenCapture::solidFrame(8, 8, 0, 0, 0);
  std::vector<std::pair<const char*, platform::SampleBuffer>> dropped;
  for (auto status : {FrameStatus::idle, FrameStatus::blank, FrameStatus::suspended, FrameStatus::started,
                      FrameStatus::stopped}) {
    auto sample = picture;
    sample.frameStatus = static_cast<std::int64_t>(status);
    dropped.emplace_back("incomplete status", sample);
  }
  auto noStatus = picture;
  noStatus.frameStatus.reset();
  dropped.emplace_back("no readable status", noStatus);
  auto invalid = picture;
  invalid.valid = false;
  dropped.emplace_back("invalid buffer", invalid);
  dropped.emplace_back("no pixel buffer", SimScreenCapture::statusOnly(0));

  for (const auto& [what, sample] : dropped) {
    stream->deliver(sample);
    SimAgent::drain(channel->queue);
    EXPECT_TRUE(recording.output.lines().empty()) << what;
  }
  // A screen-shaped sample on an output type that is neither screen nor audio.
  stream->addStreamOutput(channel, platform::OutputType::microphone, channel->queue.executor);
  stream->deliver(picture, platform::OutputType::microphone);
  SimAgent::drain(channel->queue);
  EXPECT_TRUE(recording.output.lines().empty());
  EXPECT_TRUE(log->qualities.empty());

  stream->deliver(picture);
  SimAgent::drain(channel->queue);
  EXPECT_EQ(recording.output.packets("frame").size(), 1u);
}

TEST_F(FramePipeline, LateSamplesOfAReplacedStreamAreDropped) {
  auto channel = agent.makeChannel();
  ASSERT_TRUE(agent.startSession(channel, false, true));
  auto old = agent.screenCapture.lastStream();
  agent.spawn(channel, [](Capture& c) { return c.select(1); });
  ASSERT_TRUE(agent.runUntil([&] { return agent.screenCapture.streams().size() == 2 && !channel->switching; }));
  agent.output.clear();

  old->deliver(SimScreenCapture::solidFrame(8, 8, 0, 0, 0));
  // Audio of the old stream is dropped just the same (a readable block would
  // otherwise become an "audio" packet).
  static const float kSilence[2 * 480] = {};
  platform::SampleBuffer block;
  block.audioFormat = platform::AudioStreamFormat{48000, platform::kAudioFormatLinearPCM,
                                                  platform::kAudioFormatFlagIsFloat | platform::kAudioFormatFlagIsPacked,
                                                  8, 1, 8, 2, 32};
  block.audioBuffers.mBuffers.push_back({2, sizeof(kSilence), kSilence});
  block.audioFrames = 480;
  old->deliver(block, platform::OutputType::audio);
  SimAgent::drain(channel->queue);
  SimAgent::drain(channel->audioQueue);
  EXPECT_TRUE(agent.output.lines().empty());
  agent.screenCapture.lastStream()->deliver(block, platform::OutputType::audio);
  SimAgent::drain(channel->audioQueue);
  EXPECT_EQ(agent.output.packets("audio").size(), 1u);

  deliver(channel, SimScreenCapture::solidFrame(8, 8, 0, 0, 0));
  EXPECT_EQ(agent.output.packets("frame").size(), 1u);
}

TEST_F(FramePipeline, SamplesDuringASwitchAndAfterTheStopAreDropped) {
  auto channel = agent.makeChannel("C0000000-0000-0000-0000-000000000003");
  ASSERT_TRUE(agent.startSession(channel));
  auto stream = agent.screenCapture.lastStream();
  channel->stop();
  ASSERT_TRUE(agent.runUntil([&] { return !agent.output.packets("channelStopped").empty(); }));
  agent.output.clear();
  stream->deliver(SimScreenCapture::solidFrame(8, 8, 0, 0, 0));
  SimAgent::drain(channel->queue);
  EXPECT_TRUE(agent.output.lines().empty());
}

TEST_F(FramePipeline, AQualityChangeAppliesToTheNextFrame) {
  auto log = std::make_shared<RecordingEncoder::Log>();
  SimAgent recording([log] { return std::make_unique<RecordingEncoder>(log); });
  recording.useTwoDisplays();
  auto channel = recording.makeChannel();
  ASSERT_TRUE(recording.startSession(channel));
  auto stream = recording.screenCapture.lastStream();
  auto picture = SimScreenCapture::solidFrame(8, 8, 0, 0, 0);

  const std::pair<const char*, double> steps[] = {
      {"balanced", 0.72}, {"quality", 0.9}, {"performance", 0.55}, {"anything else", 0.72}};
  for (const auto& [preset, quality] : steps) {
    channel->pictureQuality = preset;  // no new stream: the very next frame uses it
    stream->deliver(picture);
    SimAgent::drain(channel->queue);
    std::lock_guard<std::mutex> hold(log->mutex);
    ASSERT_FALSE(log->qualities.empty());
    EXPECT_DOUBLE_EQ(log->qualities.back(), quality) << preset;
  }
}

TEST_F(FramePipeline, AFrameThatFailsToEncodeWritesNothingAndTheNextOneDoes) {
  auto log = std::make_shared<RecordingEncoder::Log>();
  SimAgent recording([log] { return std::make_unique<RecordingEncoder>(log); });
  recording.useTwoDisplays();
  auto channel = recording.makeChannel();
  ASSERT_TRUE(recording.startSession(channel));
  recording.output.clear();
  auto stream = recording.screenCapture.lastStream();
  auto picture = SimScreenCapture::solidFrame(8, 8, 0, 0, 0);

  {
    std::lock_guard<std::mutex> hold(log->mutex);
    log->fail = true;
  }
  stream->deliver(picture);
  SimAgent::drain(channel->queue);
  EXPECT_TRUE(recording.output.lines().empty());
  {
    std::lock_guard<std::mutex> hold(log->mutex);
    log->fail = false;
  }
  stream->deliver(picture);
  SimAgent::drain(channel->queue);
  auto frames = recording.output.packets("frame");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["jpeg"], "/9gB/9k=");
}

}  // namespace
}  // namespace corvane
