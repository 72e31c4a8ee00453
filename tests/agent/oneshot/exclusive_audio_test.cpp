#include "agent/audio/exclusive_audio.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/sim/audio_output_sim.hpp"

namespace corvane {
namespace {

using platform::kNoHogOwner;
using platform::ProcessId;
using platform::sim::AudioCall;
using platform::sim::SimAudioOutput;
using ::testing::ElementsAre;

constexpr ProcessId kOtherProcess = 4242;
const ProcessId kSelf = static_cast<ProcessId>(::getpid());

std::vector<std::uint8_t> chunkOf(std::size_t bytes) {
  std::vector<std::uint8_t> chunk(bytes);
  for (std::size_t i = 0; i < bytes; ++i) chunk[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return chunk;
}

std::int64_t pendingOf(ExclusiveAudio& audio) {
  std::lock_guard<std::mutex> hold(audio.lock);
  return audio.pending;
}

bool gaveDeviceBack(const SimAudioOutput& output) {
  auto calls = output.calls();
  return std::find(calls.begin(), calls.end(), "setHogModeOwner none") != calls.end();
}

TEST(ExclusiveAudio, StartsIdleWithNothingPending) {
  SimAudioOutput output;
  ExclusiveAudio audio(output);
  EXPECT_EQ(audio.device, platform::kNoAudioDevice);
  EXPECT_EQ(audio.queue, nullptr);
  EXPECT_EQ(pendingOf(audio), 0);
}

TEST(ExclusiveAudio, OpenTakesTheDeviceThenStartsAQueueBoundToIt) {
  SimAudioOutput output;
  ExclusiveAudio audio(output);
  ASSERT_TRUE(audio.open());

  EXPECT_EQ(audio.device, 73u);
  EXPECT_NE(audio.queue, nullptr);
  EXPECT_EQ(output.hogOwner(), kSelf);
  EXPECT_TRUE(output.queueRunning());
  EXPECT_EQ(output.boundDeviceUid(), "sim-output-73");
  EXPECT_THAT(output.calls(), ElementsAre("defaultOutputDevice", "isHogModeSettable", "hogModeOwner",
                                          "setHogModeOwner self", "hogModeOwner", "deviceUid", "newOutputQueue",
                                          "setCurrentDevice sim-output-73", "start"));

  auto format = output.lastFormat();
  ASSERT_TRUE(format.has_value());
  EXPECT_EQ(format->mSampleRate, 48000.0);
  EXPECT_EQ(format->mFormatID, 0x6C70636Du);
  EXPECT_EQ(format->mFormatFlags, 0x0Cu);
  EXPECT_EQ(format->mBytesPerPacket, 4u);
  EXPECT_EQ(format->mFramesPerPacket, 1u);
  EXPECT_EQ(format->mBytesPerFrame, 4u);
  EXPECT_EQ(format->mChannelsPerFrame, 2u);
  EXPECT_EQ(format->mBitsPerChannel, 16u);
  EXPECT_EQ(format->mReserved, 0u);
}

TEST(ExclusiveAudio, RefusesWritesBeforeOpenAndAfterClose) {
  SimAudioOutput output;
  ExclusiveAudio audio(output);
  EXPECT_FALSE(audio.write(chunkOf(4)));
  ASSERT_TRUE(audio.open());
  EXPECT_TRUE(audio.write(chunkOf(4)));
  audio.close();
  EXPECT_FALSE(audio.write(chunkOf(4)));
  EXPECT_EQ(output.liveBuffers(), 0u);
}

TEST(ExclusiveAudio, AcceptsOnlyChunksOfWholeFramesUpToSixteenKilobytes) {
  struct Case {
    std::size_t bytes;
    bool accepted;
  };
  const Case cases[] = {{0, false}, {2, false}, {6, false}, {16388, false}, {16385, false},
                        {4, true},  {16384, true}, {16380, true}};
  SimAudioOutput output;
  ExclusiveAudio audio(output);
  ASSERT_TRUE(audio.open());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto before = output.enqueuedBytes();
    const auto chunk = chunkOf(c.bytes);
    EXPECT_EQ(audio.write(chunk), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(output.lastEnqueued(), chunk);
      EXPECT_EQ(output.enqueuedBytes(), before + c.bytes);
    } else {
      EXPECT_EQ(output.enqueuedBytes(), before);
    }
  }
  EXPECT_EQ(pendingOf(audio), 3);
}

TEST(ExclusiveAudio, AQueueThatCannotTakeTheChunkRefusesItAndFreesWhatItAllocated) {
  struct Case {
    const char* name;
    AudioCall call;
  };
  const Case cases[] = {{"allocation", AudioCall::AllocateBuffer}, {"enqueue", AudioCall::EnqueueBuffer}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimAudioOutput output;
    ExclusiveAudio audio(output);
    ASSERT_TRUE(audio.open());
    ASSERT_TRUE(audio.write(chunkOf(8)));
    output.failCall(c.call, -1);
    EXPECT_FALSE(audio.write(chunkOf(8)));
    EXPECT_EQ(pendingOf(audio), 1);
    EXPECT_EQ(output.liveBuffers(), 1u);
    EXPECT_EQ(output.queuedBuffers(), 1u);
    EXPECT_TRUE(audio.write(chunkOf(8)));
  }
}

TEST(ExclusiveAudio, LeavesADeviceHeldByAnotherProcessWithIt) {
  SimAudioOutput output;
  output.holdByOtherProcess(kOtherProcess);
  {
    ExclusiveAudio audio(output);
    EXPECT_FALSE(audio.open());
    EXPECT_EQ(audio.queue, nullptr);
    audio.close();
  }
  EXPECT_EQ(output.hogOwner(), kOtherProcess);
  auto calls = output.calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("setHog"); }),
            0);
  EXPECT_FALSE(output.queueAlive());
}

TEST(ExclusiveAudio, FailingBeforeTakingTheDeviceTouchesNoHogMode) {
  struct Case {
    const char* name;
    void (*arrange)(SimAudioOutput&);
  };
  const Case cases[] = {
      {"no default device", [](SimAudioOutput& o) { o.setDefaultDevice(platform::kNoAudioDevice); }},
      {"default device unreadable", [](SimAudioOutput& o) { o.failCall(AudioCall::DefaultOutputDevice, -1); }},
      {"hog mode not settable", [](SimAudioOutput& o) { o.setHogModeSettable(false); }},
      {"settable unknown", [](SimAudioOutput& o) { o.failCall(AudioCall::IsHogModeSettable, -1); }},
      {"owner unreadable", [](SimAudioOutput& o) { o.failCall(AudioCall::HogModeOwner, -1); }},
      {"taking refused", [](SimAudioOutput& o) { o.failCall(AudioCall::SetHogModeOwner, -1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimAudioOutput output;
    c.arrange(output);
    {
      ExclusiveAudio audio(output);
      EXPECT_FALSE(audio.open());
      EXPECT_FALSE(audio.write(chunkOf(4)));
    }
    EXPECT_EQ(output.hogOwner(), kNoHogOwner);
    EXPECT_FALSE(gaveDeviceBack(output));
    EXPECT_FALSE(output.queueAlive());
  }
}

TEST(ExclusiveAudio, FailingAfterTakingTheDeviceGivesItBackBeforeAnswering) {
  struct Case {
    const char* name;
    void (*arrange)(SimAudioOutput&);
  };
  const Case cases[] = {
      {"owner unreadable after taking", [](SimAudioOutput& o) { o.failCall(AudioCall::HogModeOwner, -1, 1); }},
      {"uid unreadable", [](SimAudioOutput& o) { o.failCall(AudioCall::DeviceUid, -1); }},
      {"no uid", [](SimAudioOutput& o) { o.setUidAvailable(false); }},
      {"queue refused", [](SimAudioOutput& o) { o.failCall(AudioCall::NewOutputQueue, -1); }},
      {"no queue given", [](SimAudioOutput& o) { o.setQueueCreationGivesNothing(true); }},
      {"device binding refused", [](SimAudioOutput& o) { o.failCall(AudioCall::SetCurrentDevice, -1); }},
      {"start refused", [](SimAudioOutput& o) { o.failCall(AudioCall::Start, -1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimAudioOutput output;
    c.arrange(output);
    ExclusiveAudio audio(output);
    EXPECT_FALSE(audio.open());
    // Answered false only once the device is back and the queue gone.
    EXPECT_EQ(output.hogOwner(), kNoHogOwner);
    EXPECT_TRUE(gaveDeviceBack(output));
    EXPECT_FALSE(output.queueAlive());
    EXPECT_EQ(audio.device, platform::kNoAudioDevice);
    EXPECT_FALSE(audio.write(chunkOf(4)));
  }
}

TEST(ExclusiveAudio, ADeviceSnatchedRightAfterTakingItStaysWithTheOtherProcess) {
  SimAudioOutput output;
  output.stealRightAfterTaking(kOtherProcess);
  ExclusiveAudio audio(output);
  EXPECT_FALSE(audio.open());
  EXPECT_EQ(output.hogOwner(), kOtherProcess);
  EXPECT_FALSE(gaveDeviceBack(output));
}

TEST(ExclusiveAudio, CloseStopsAndDisposesOfTheQueueBeforeGivingTheDeviceBack) {
  SimAudioOutput output;
  ExclusiveAudio audio(output);
  ASSERT_TRUE(audio.open());
  ASSERT_TRUE(audio.write(chunkOf(64)));
  const auto opened = output.calls().size();
  audio.close();

  auto calls = output.calls();
  std::vector<std::string> closing(calls.begin() + static_cast<std::ptrdiff_t>(opened), calls.end());
  EXPECT_THAT(closing, ElementsAre("stop immediate", "dispose", "hogModeOwner", "setHogModeOwner none"));
  EXPECT_EQ(output.hogOwner(), kNoHogOwner);
  EXPECT_EQ(output.liveBuffers(), 0u);
  EXPECT_EQ(audio.device, platform::kNoAudioDevice);
  EXPECT_EQ(audio.queue, nullptr);
  EXPECT_EQ(pendingOf(audio), 1);  // close does not pretend the buffer played
}

TEST(ExclusiveAudio, ClosingTwiceOrWithoutOpeningDoesNothingMore) {
  SimAudioOutput output;
  {
    ExclusiveAudio never(output);
    never.close();
    never.close();
  }
  EXPECT_TRUE(output.calls().empty());

  ExclusiveAudio audio(output);
  ASSERT_TRUE(audio.open());
  audio.close();
  const auto afterFirst = output.calls();
  audio.close();
  EXPECT_EQ(output.calls(), afterFirst);
  EXPECT_EQ(output.hogOwner(), kNoHogOwner);
}

TEST(ExclusiveAudio, CloseLeavesTheDeviceAloneOnceAnotherProcessHoldsIt) {
  SimAudioOutput output;
  ExclusiveAudio audio(output);
  ASSERT_TRUE(audio.open());
  output.holdByOtherProcess(kOtherProcess);  // e.g. after this process lost it
  audio.close();
  EXPECT_EQ(output.hogOwner(), kOtherProcess);
  EXPECT_FALSE(gaveDeviceBack(output));
}

TEST(ExclusiveAudio, DestructionGivesTheDeviceBack) {
  SimAudioOutput output;
  {
    ExclusiveAudio audio(output);
    ASSERT_TRUE(audio.open());
    ASSERT_TRUE(audio.write(chunkOf(16)));
  }
  EXPECT_EQ(output.hogOwner(), kNoHogOwner);
  EXPECT_FALSE(output.queueAlive());
  EXPECT_EQ(output.liveBuffers(), 0u);
}

TEST(ExclusiveAudioConcurrency, TwelveChunksMayWaitAndTheThirteenthOnlyAfterAPlayback) {
  SimAudioOutput output;
  ExclusiveAudio audio(output);
  ASSERT_TRUE(audio.open());
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(audio.write(chunkOf(16384))) << i;
  }
  EXPECT_FALSE(audio.write(chunkOf(16384)));
  EXPECT_FALSE(audio.write(chunkOf(4)));
  EXPECT_EQ(pendingOf(audio), 12);

  ASSERT_EQ(output.completePlayback(1), 1u);  // the callback runs on the queue's thread
  EXPECT_EQ(pendingOf(audio), 11);
  EXPECT_TRUE(audio.write(chunkOf(16384)));
  EXPECT_FALSE(audio.write(chunkOf(16384)));

  EXPECT_EQ(output.completePlayback(20), 12u);
  EXPECT_EQ(pendingOf(audio), 0);
  EXPECT_EQ(output.liveBuffers(), 0u);
}

TEST(ExclusiveAudioConcurrency, PlaybackCallbacksNeverTakePendingBelowZero) {
  SimAudioOutput output;
  ExclusiveAudio audio(output);
  ASSERT_TRUE(audio.open());
  ASSERT_TRUE(audio.write(chunkOf(4)));
  ASSERT_EQ(output.completePlayback(1), 1u);
  EXPECT_EQ(pendingOf(audio), 0);

  output.deliverStrayCompletion();
  output.deliverStrayCompletion();
  EXPECT_EQ(pendingOf(audio), 0);
  EXPECT_EQ(output.liveBuffers(), 0u);  // the stray buffers were freed all the same

  // A pending count that never went negative still admits twelve.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(audio.write(chunkOf(4))) << i;
  EXPECT_FALSE(audio.write(chunkOf(4)));
}

TEST(ExclusiveAudioConcurrency, ACallbackWithoutItsPlayerOnlyFreesTheBuffer) {
  SimAudioOutput output;
  ExclusiveAudio audio(output);
  ASSERT_TRUE(audio.open());
  ASSERT_TRUE(audio.write(chunkOf(4)));
  platform::AudioQueueBuffer* buffer = nullptr;
  ASSERT_EQ(audio.queue->allocateBuffer(4, buffer), platform::kAudioOk);
  ExclusiveAudio::playbackFinished(nullptr, *audio.queue, buffer);
  EXPECT_EQ(pendingOf(audio), 1);
  EXPECT_EQ(output.liveBuffers(), 1u);
}

TEST(ExclusiveAudioConcurrency, RealTimePlaybackDrainsThePendingChunks) {
  SimAudioOutput output;
  output.setRealTimePlayback(true);
  ExclusiveAudio audio(output);
  ASSERT_TRUE(audio.open());
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(audio.write(chunkOf(400)));  // about 2 ms each
  for (int spins = 0; pendingOf(audio) > 0 && spins < 2000; ++spins) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(pendingOf(audio), 0);
  EXPECT_EQ(output.liveBuffers(), 0u);
}

}  // namespace
}  // namespace corvane
