// Arbitrary interleavings of a channel's life: starts, display switches,
// preset changes, samples, stream failures and stops, with the platform's
// answers held, failed or released in any order. None may crash, and once
// the channel has been stopped and every answer has come in, no stream may be
// left running and no set-up may be left half done.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "tests/support/sim_agent.hpp"

namespace {

using namespace corvane;
using platform::Failure;
using platform::sim::Call;

void check(bool rule) {
  if (!rule) std::abort();
}

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Stopping a stream never fails here: a stream that refuses to stop is the
// platform's to keep, and would make the final rule meaningless.
constexpr std::array<Call, 4> kFailableCalls = {Call::shareableContent, Call::startCapture, Call::updateConfiguration,
                                                Call::updateContentFilter};
constexpr std::array<Call, 5> kAllCalls = {Call::shareableContent, Call::startCapture, Call::stopCapture,
                                           Call::updateConfiguration, Call::updateContentFilter};

Failure failureFrom(std::uint8_t byte) {
  switch (byte % 4) {
    case 0:
      return {platform::kStreamErrorDomain, platform::kStreamErrorConnectionInterrupted, "interrupted"};
    case 1:
      return {platform::kStreamErrorDomain, platform::kStreamErrorUserDeclined, "declined"};
    case 2:
      return {"Elsewhere", 7, "other"};
    default:
      return {"Corvane", 3, "No display available"};
  }
}

void settle(testing::SimAgent& agent) {
  for (int round = 0; round < 64; ++round) {
    agent.main.restart();
    if (agent.main.poll() == 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testing::SimAgent agent;
  agent.context.recoveryDelay = std::chrono::milliseconds(0);
  agent.useTwoDisplays();
  auto channel = agent.makeChannel(std::string("F0000000-0000-4000-8000-000000000000"));
  auto picture = platform::sim::SimScreenCapture::solidFrame(8, 8, 10, 20, 30);
  bool stopped = false;

  Bytes in(data, size);
  for (int step = 0; step < 200 && !in.empty(); ++step) {
    const std::uint8_t op = in.next();
    const std::uint8_t arg = in.next();
    switch (op % 12) {
      case 0:
        agent.spawn(channel, [arg](Capture& c) { return c.start((arg & 1) != 0, (arg & 2) != 0); });
        break;
      case 1:
        agent.spawn(channel, [index = static_cast<std::int64_t>(arg % 4) - 1](Capture& c) { return c.select(index); });
        break;
      case 2:
        agent.screenCapture.hold(kAllCalls[arg % kAllCalls.size()]);
        break;
      case 3:
        agent.screenCapture.answerAtOnce(kAllCalls[arg % kAllCalls.size()]);
        break;
      case 4: {
        std::optional<Failure> failure;
        const Call call = kAllCalls[arg % kAllCalls.size()];
        if ((arg & 0x80) != 0 && call != Call::stopCapture) failure = failureFrom(arg >> 3);
        agent.screenCapture.release(call, failure);
        break;
      }
      case 5:
        agent.screenCapture.failNext(kFailableCalls[arg % kFailableCalls.size()], failureFrom(arg >> 2));
        break;
      case 6: {
        auto streams = agent.screenCapture.streams();
        if (!streams.empty()) streams[arg % streams.size()]->fail(failureFrom(arg >> 4));
        break;
      }
      case 7: {
        auto streams = agent.screenCapture.streams();
        if (!streams.empty()) {
          auto sample = picture;
          sample.frameStatus = arg % 3 == 0 ? 1 : 0;
          streams[(arg >> 2) % streams.size()]->deliver(sample);
        }
        break;
      }
      case 8: {
        static constexpr const char* kPresets[] = {"quality", "balanced", "performance"};
        static constexpr const char* kModes[] = {"show", "hide", "movement"};
        channel->pictureQuality = kPresets[arg % 3];
        channel->cursorMode = kModes[(arg >> 2) % 3];
        if ((arg & 0x40) != 0) channel->refreshCursor();
        break;
      }
      case 9:
        channel->stop();
        stopped = true;
        break;
      case 10:
        agent.permissions.screenRecording = (arg & 1) != 0;
        break;
      default:
        agent.permissions.accessibility = (arg & 1) != 0;
        break;
    }
    settle(agent);
  }

  channel->stop();
  stopped = true;
  for (Call call : kAllCalls) agent.screenCapture.answerAtOnce(call);
  for (int round = 0; round < 64; ++round) {
    bool released = false;
    for (Call call : kAllCalls) {
      while (agent.screenCapture.release(call)) released = true;
    }
    settle(agent);
    if (!released) break;
  }
  testing::SimAgent::drain(channel->queue);
  testing::SimAgent::drain(channel->audioQueue);

  check(agent.screenCapture.runningStreams() == 0);
  check(channel->capture == nullptr);
  check(!channel->switching);
  check(channel->stopping);
  check(channel->interruptionRecoveries <= 2);
  std::size_t channelStopped = 0;
  for (const auto& line : agent.output.lines()) {
    check(!line.empty() && line.back() == '\n');
    auto packet = nlohmann::json::parse(line, nullptr, false);
    check(packet.is_object());
    check(packet.value("channel", "") == "F0000000-0000-4000-8000-000000000000");
    if (packet.value("type", "") == "channelStopped") ++channelStopped;
  }
  check(stopped && channelStopped >= 1);
  return 0;
}
