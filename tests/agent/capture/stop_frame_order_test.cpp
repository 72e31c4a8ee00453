// A stop that arrives while a frame is being encoded: the channel's last word
// is "channelStopped", and nothing of its stream may follow it.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "tests/support/sim_agent.hpp"

namespace corvane {
namespace stop_frame_order_test {
namespace {

using platform::sim::SimScreenCapture;
using testing::SimAgent;

constexpr const char* kName = "0B7A59A1-3C2D-4E5F-8A9B-0C1D2E3F4A5B";

// Holds every encode until the test lets it go, so the stop can land in the
// middle of one every time.
class HeldEncoder final : public platform::ImageEncoder {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool open = false;
  };
  explicit HeldEncoder(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  std::span<const std::uint8_t> encodeJpeg(const platform::PixelBuffer&, double) override {
    std::unique_lock<std::mutex> lock(gate_->mutex);
    ++gate_->entered;
    gate_->changed.notify_all();
    gate_->changed.wait(lock, [this] { return gate_->open; });
    return bytes_;
  }

 private:
  std::shared_ptr<Gate> gate_;
  std::vector<std::uint8_t> bytes_{0xFF, 0xD8, 0xFF, 0xD9};
};

class StopDuringEncode : public ::testing::Test {
 protected:
  std::shared_ptr<HeldEncoder::Gate> gate = std::make_shared<HeldEncoder::Gate>();
  SimAgent agent{[gate = gate] { return std::make_unique<HeldEncoder>(gate); }};

  void open() {
    {
      std::lock_guard<std::mutex> hold(gate->mutex);
      gate->open = true;
    }
    gate->changed.notify_all();
  }
  bool waitForEncode() {
    std::unique_lock<std::mutex> lock(gate->mutex);
    return gate->changed.wait_for(lock, std::chrono::seconds(3), [this] { return gate->entered > 0; });
  }
  void TearDown() override { open(); }
};

TEST_F(StopDuringEncode, NothingOfTheChannelFollowsItsChannelStopped) {
  agent.useTwoDisplays();
  auto channel = agent.makeChannel(kName);
  ASSERT_TRUE(agent.startSession(channel, false, true));
  auto stream = agent.screenCapture.lastStream();
  agent.output.clear();

  // A frame passes the stream check and is held in its encode; the stop
  // then runs to its end while the frame is still under way.
  ASSERT_TRUE(stream->deliver(SimScreenCapture::solidFrame(8, 8, 1, 2, 3)));
  ASSERT_TRUE(waitForEncode());
  channel->stop();
  ASSERT_TRUE(agent.runUntil([&] { return !agent.output.packets("channelStopped").empty(); }));

  open();
  SimAgent::drain(channel->queue);
  SimAgent::drain(channel->audioQueue);
  agent.runFor(std::chrono::milliseconds(20));

  const auto types = agent.output.types();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "channelStopped") << "a packet of the stopped channel followed its channelStopped";
  for (const char* type : {"frame", "cursor", "windowFocus", "audio"}) {
    EXPECT_TRUE(agent.output.packets(type).empty()) << type;
  }
}

TEST_F(StopDuringEncode, AFrameFinishedBeforeTheStopStillGoesOutFirst) {
  agent.useTwoDisplays();
  auto channel = agent.makeChannel(kName);
  ASSERT_TRUE(agent.startSession(channel));
  auto stream = agent.screenCapture.lastStream();
  agent.output.clear();
  open();
  ASSERT_TRUE(stream->deliver(SimScreenCapture::solidFrame(8, 8, 1, 2, 3)));
  SimAgent::drain(channel->queue);
  channel->stop();
  ASSERT_TRUE(agent.runUntil([&] { return !agent.output.packets("channelStopped").empty(); }));
  const auto types = agent.output.types();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types.front(), "frame");
  EXPECT_EQ(types.back(), "channelStopped");
}

}  // namespace
}  // namespace stop_frame_order_test
}  // namespace corvane
