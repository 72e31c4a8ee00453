#include <future>
#include <thread>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/sim/screen_capture_sim.hpp"

namespace corvane::platform::sim {
namespace {

TEST(SimScreenCapture, HoldsACallUntilReleasedAndAppliesAScriptedFailure) {
  SimScreenCapture service;
  service.setDisplays({{1, 100, 50}});
  auto stream = std::static_pointer_cast<SimStream>(service.createStream({{1, 100, 50}, {}}, {}, {}));

  service.hold(Call::startCapture);
  service.failNext(Call::startCapture, {"D", -1, "no"});
  std::optional<std::optional<Failure>> first, second;
  stream->startCapture([&](std::optional<Failure> f) { first = f; });
  stream->startCapture([&](std::optional<Failure> f) { second = f; });
  EXPECT_EQ(service.waiting(Call::startCapture), 2);
  EXPECT_FALSE(first.has_value());

  EXPECT_TRUE(service.release(Call::startCapture));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->value_or(Failure{}).code, -1);  // the scripted failure wins
  EXPECT_FALSE(stream->running());
  EXPECT_TRUE(service.release(Call::startCapture));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  EXPECT_TRUE(stream->running());
  EXPECT_FALSE(service.release(Call::startCapture));
  EXPECT_EQ(stream->startCalls(), 2);
}

TEST(SimScreenCapture, AnswersContentAsTheRequestAsksForIt) {
  SimScreenCapture service;
  service.setDisplays({{2, 10, 10}, {1, 20, 20}});
  service.setWindows({{5, 1, true}, {6, 1, false}});
  ShareableContent onScreen, all;
  service.getShareableContent(false, true, [&](ShareableContent c, std::optional<Failure>) { onScreen = c; });
  service.getShareableContent(false, false, [&](ShareableContent c, std::optional<Failure>) { all = c; });
  EXPECT_EQ(onScreen.displays.size(), 2u);
  EXPECT_EQ(onScreen.windows.size(), 1u);
  EXPECT_EQ(all.windows.size(), 2u);
  EXPECT_EQ(service.displayBounds(1), (Rect{0, 0, 20, 20}));
  service.setDisplayBounds(1, {5, 6, 7, 8});
  EXPECT_EQ(service.displayBounds(1), (Rect{5, 6, 7, 8}));
  EXPECT_EQ(service.displayBounds(9), Rect{});
}

TEST(SimScreenCaptureConcurrency, CompletesOnItsOwnThreadWhenAsked) {
  SimScreenCapture service;
  service.setCompletionsOnOwnThread(true);
  auto stream = service.createStream({{1, 100, 50}, {}}, {}, {});
  std::promise<std::thread::id> where;
  stream->startCapture([&](std::optional<Failure>) { where.set_value(std::this_thread::get_id()); });
  EXPECT_NE(where.get_future().get(), std::this_thread::get_id());
}

class CountingOutput final : public StreamOutput, public StreamDelegate {
 public:
  void streamDidOutputSample(Stream&, const SampleBuffer& sample, OutputType type) override {
    statuses.push_back(sample.frameStatus.value_or(-1));
    types.push_back(type);
  }
  void streamDidStop(Stream&, const Failure& failure) override { failures.push_back(failure); }
  std::vector<std::int64_t> statuses;
  std::vector<OutputType> types;
  std::vector<Failure> failures;
};

TEST(SimScreenCapture, DeliversSamplesOnTheOutputsQueueAndTellsTheDelegateOfAFailure) {
  asio::io_context queue;
  SimScreenCapture service;
  auto receiver = std::make_shared<CountingOutput>();
  auto stream = std::static_pointer_cast<SimStream>(service.createStream({{1, 4, 4}, {}}, {}, receiver));
  EXPECT_FALSE(stream->deliver(SimScreenCapture::statusOnly(0)));  // no output yet
  ASSERT_FALSE(stream->addStreamOutput(receiver, OutputType::screen, queue.get_executor()).has_value());
  EXPECT_TRUE(stream->deliver(SimScreenCapture::solidFrame(4, 4, 0, 0, 0, FrameStatus::idle)));
  EXPECT_TRUE(stream->deliver(SimScreenCapture::statusOnly(0)));
  EXPECT_TRUE(receiver->statuses.empty());  // only on the queue
  queue.run();
  EXPECT_EQ(receiver->statuses, (std::vector<std::int64_t>{1, 0}));

  stream->fail({kStreamErrorDomain, -3805, "gone"});
  ASSERT_EQ(receiver->failures.size(), 1u);
  EXPECT_EQ(receiver->failures[0].code, -3805);
}

}  // namespace
}  // namespace corvane::platform::sim
