// The capture service's computer audio against a private sound server: the
// stream's audio output gets blocks in the configured format while the
// configuration asks for audio, and none once it no longer does or the
// stream stopped.

#include "platform/screen_capture.hpp"
#include "platform/x11/audio_capture_pulse.hpp"
#include "tests/support/process.hpp"
#include "tests/support/silent_socket.hpp"
#include "tests/x11/pulse_server.hpp"
#include "tests/x11/xvfb.hpp"

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using platform::StreamConfiguration;

class AudioRecorder final : public platform::StreamOutput {
 public:
  void streamDidOutputSample(platform::Stream&, const platform::SampleBuffer& sample,
                             platform::OutputType type) override {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(type, platform::OutputType::audio);
    EXPECT_NE(std::this_thread::get_id(), mainThread);
    if (sample.audioFormat) formats_.push_back(*sample.audioFormat);
    frames_.push_back(sample.audioFrames);
    if (!sample.audioBuffers.mBuffers.empty()) bytes_.push_back(sample.audioBuffers.mBuffers[0].mDataByteSize);
    changed_.notify_all();
  }
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const std::size_t target = frames_.size() + count;
    return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= target; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  std::vector<platform::AudioStreamFormat> formats() {
    std::lock_guard lock(mutex_);
    return formats_;
  }
  std::vector<std::int64_t> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<std::uint32_t> bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  std::thread::id mainThread = std::this_thread::get_id();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<platform::AudioStreamFormat> formats_;
  std::vector<std::int64_t> frames_;
  std::vector<std::uint32_t> bytes_;
};

class X11Audio : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.running());
    ASSERT_TRUE(pulse_.running()) << pulse_.problem();
    service_ = platform::makeSystemScreenCapture(main_);
  }

  std::optional<platform::Failure> call(const std::function<void(platform::Completion)>& op) {
    std::promise<std::optional<platform::Failure>> done;
    op([&](std::optional<platform::Failure> f) { done.set_value(std::move(f)); });
    return done.get_future().get();
  }

  std::shared_ptr<platform::Stream> startStream(const StreamConfiguration& config) {
    std::promise<platform::ShareableContent> answer;
    service_->getShareableContent(false, true, [&](platform::ShareableContent c, std::optional<platform::Failure>) {
      answer.set_value(std::move(c));
    });
    auto displays = answer.get_future().get().displays;
    auto stream = service_->createStream(platform::ContentFilter{displays.at(0), {}}, config, {});
    EXPECT_FALSE(stream->addStreamOutput(recorder_, platform::OutputType::audio, asio::make_strand(queue_)));
    EXPECT_FALSE(call([&](platform::Completion c) { stream->startCapture(std::move(c)); }));
    return stream;
  }

  testing::Xvfb xvfb_{640, 480};
  testing::PulseServer pulse_;
  asio::io_context main_;
  std::unique_ptr<platform::ScreenCapture> service_;
  asio::thread_pool queue_{1};
  std::shared_ptr<AudioRecorder> recorder_ = std::make_shared<AudioRecorder>();
};

TEST_F(X11Audio, AudioTurnedOnLaterDeliversTenMillisecondFloatBlocksOfTheConfiguredFormatAndStopsWhenTurnedOff) {
  StreamConfiguration config;
  config.minimumFrameInterval = {1, 10};
  auto stream = startStream(config);
  EXPECT_FALSE(recorder_->waitFor(1, 2500ms)) << "audio without being asked for";

  config.capturesAudio = true;
  config.sampleRate = 44100;
  config.channelCount = 1;
  EXPECT_FALSE(call([&](platform::Completion c) { stream->updateConfiguration(config, std::move(c)); }));
  ASSERT_TRUE(recorder_->waitFor(10, 8s));
  const auto formats = recorder_->formats();
  ASSERT_FALSE(formats.empty());
  for (const auto& f : formats) {
    EXPECT_EQ(f.mSampleRate, 44100);
    EXPECT_EQ(f.mChannelsPerFrame, 1u);
    EXPECT_EQ(f.mFormatID, platform::kAudioFormatLinearPCM);
    EXPECT_EQ(f.mFormatFlags, platform::kAudioFormatFlagIsFloat | platform::kAudioFormatFlagIsPacked);
    EXPECT_EQ(f.mBitsPerChannel, 32u);
    EXPECT_EQ(f.mBytesPerFrame, 4u);
  }
  for (auto frames : recorder_->frames()) EXPECT_EQ(frames, 441);
  for (auto bytes : recorder_->bytes()) EXPECT_EQ(bytes, 441u * 4);

  config.capturesAudio = false;
  EXPECT_FALSE(call([&](platform::Completion c) { stream->updateConfiguration(config, std::move(c)); }));
  // Blocks already on the queue may still land; after a moment nothing more.
  std::this_thread::sleep_for(200ms);
  const std::size_t settled = recorder_->count();
  EXPECT_FALSE(recorder_->waitFor(1, 500ms));
  EXPECT_EQ(recorder_->count(), settled);
  EXPECT_FALSE(call([&](platform::Completion c) { stream->stopCapture(std::move(c)); }));
}

TEST_F(X11Audio, AStoppedStreamRecordsNoMore) {
  StreamConfiguration config;
  config.capturesAudio = true;
  auto stream = startStream(config);
  ASSERT_TRUE(recorder_->waitFor(5, 8s));
  EXPECT_FALSE(call([&](platform::Completion c) { stream->stopCapture(std::move(c)); }));
  std::this_thread::sleep_for(200ms);
  const std::size_t settled = recorder_->count();
  EXPECT_FALSE(recorder_->waitFor(1, 500ms));
  EXPECT_EQ(recorder_->count(), settled);
}

TEST_F(X11Audio, AStreamDroppedWhileRecordingLetsItsRecorderGo) {
  StreamConfiguration config;
  config.capturesAudio = true;
  auto stream = startStream(config);
  ASSERT_TRUE(recorder_->waitFor(3, 8s));
  stream.reset();  // no stop: the recording thread ends on its own
  std::this_thread::sleep_for(200ms);
  const std::size_t settled = recorder_->count();
  EXPECT_FALSE(recorder_->waitFor(1, 300ms));
  EXPECT_EQ(recorder_->count(), settled);
}

// A sound server that takes connections and never says a word (stopped, or
// hung): a recorder let go meanwhile must not leave its thread and its
// connection waiting on it, one more with every stream the host starts.
TEST(X11AudioRecorder, RecordersLetGoWhileTheSoundServerIsSilentLeaveNoThreadBehind) {
  testing::SilentSocket server("pulse");
  ASSERT_FALSE(server.path().empty());
  testing::ScopedEnv address("PULSE_SERVER", "unix:" + server.path());
  const int baseline = testing::threadCount();
  for (int i = 0; i < 5; ++i) {
    platform::x11::AudioRecorder recorder(48000, 2, [](std::shared_ptr<platform::SampleBuffer>) {});
    std::this_thread::sleep_for(100ms);  // under way: connected, waiting for the server's answer
  }
  bool settled = false;
  for (int i = 0; i < 100 && !settled; ++i) {
    settled = testing::threadCount() <= baseline;
    if (!settled) std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(testing::threadCount(), baseline) << "recorders' threads still wait on the silent server";
}

}  // namespace
}  // namespace corvane
