#pragma once
// A capture channel's world made of sim objects: the main loop, a worker
// pool, a manual clock, the sim desktop services and a sink that collects
// every output line. For tests of anything that runs on a Capture.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "agent/capture/capture.hpp"
#include "agent/protocol.hpp"
#include "platform/clock.hpp"
#include "platform/image_encoder.hpp"
#include "platform/sim/application_sim.hpp"
#include "platform/sim/desktop_sim.hpp"
#include "platform/sim/input_events_sim.hpp"
#include "platform/sim/permissions_sim.hpp"
#include "platform/sim/screen_capture_sim.hpp"

namespace corvane::testing {

// Collects every line written through the output path while it lives.
class OutputRecorder {
 public:
  OutputRecorder() {
    setOutputSinkForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> hold(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~OutputRecorder() { setOutputSinkForTesting({}); }
  OutputRecorder(const OutputRecorder&) = delete;
  OutputRecorder& operator=(const OutputRecorder&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }
  std::vector<nlohmann::json> packets() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : lines()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // The packets whose "type" is `type`, in output order.
  std::vector<nlohmann::json> packets(const std::string& type) const {
    std::vector<nlohmann::json> out;
    for (auto& packet : packets()) {
      if (packet.value("type", "") == type) out.push_back(std::move(packet));
    }
    return out;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& packet : packets()) out.push_back(packet.value("type", ""));
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class SimAgent {
 public:
  explicit SimAgent(platform::ImageEncoderFactory encoders = platform::makeJpegImageEncoder)
      : context{main, workers, clock, screenCapture, inputEvents, desktop, permissions, application, std::move(encoders)} {}
  ~SimAgent() { workers.join(); }
  SimAgent(const SimAgent&) = delete;
  SimAgent& operator=(const SimAgent&) = delete;

  std::shared_ptr<Capture> makeChannel(std::optional<std::string> name = std::nullopt) {
    return std::make_shared<Capture>(std::move(name), context);
  }

  // Starts an operation of `channel` on the main loop the way the dispatcher
  // does: not waited for, the channel kept alive by the task.
  template <typename Operation>
  void spawn(std::shared_ptr<Capture> channel, Operation operation) {
    asio::co_spawn(
        main,
        [channel, operation]() -> asio::awaitable<void> { co_await operation(*channel); },
        asio::detached);
  }

  // Runs the main loop until `done` holds or `timeout` has passed; true when
  // `done` held.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      main.restart();
      if (main.run_one_for(std::chrono::milliseconds(5)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Runs whatever the main loop has ready now, without waiting for anything.
  void runReady() {
    main.restart();
    main.poll();
  }

  // Runs the main loop for a while, for tests that show something does not happen.
  void runFor(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
      main.restart();
      if (main.run_one_for(std::chrono::milliseconds(5)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Waits until everything posted to `queue` so far has run.
  static void drain(const SerialQueue& queue) {
    std::promise<void> done;
    asio::post(queue.executor, [&done] { done.set_value(); });
    done.get_future().wait();
  }

  // Displays 1512x982 (id 1) and 1920x1080 (id 2), everything answering at once.
  void useTwoDisplays() {
    screenCapture.setDisplays({{1, 1512, 982}, {2, 1920, 1080}});
    screenCapture.setDisplayBounds(1, {0, 0, 1512, 982});
    screenCapture.setDisplayBounds(2, {1512, 0, 1920, 1080});
  }

  // Starts a session and runs until its stream has been started.
  bool startSession(const std::shared_ptr<Capture>& channel, bool control = false, bool audio = false) {
    const int before = screenCapture.calls(platform::sim::Call::startCapture);
    spawn(channel, [control, audio](Capture& c) { return c.start(control, audio); });
    return runUntil([&] {
      return screenCapture.calls(platform::sim::Call::startCapture) > before && !channel->switching;
    });
  }

  // Declared first so it goes last: a channel that a task still held on the
  // main loop when the test ended dies with that loop, and its queues are
  // strands of this pool.
  asio::thread_pool workers{2};
  asio::io_context main;
  platform::ManualClock clock;
  platform::sim::SimScreenCapture screenCapture;
  platform::sim::SimInputEvents inputEvents{main};
  platform::sim::SimDesktop desktop{&main};
  platform::sim::SimPermissions permissions;
  platform::sim::SimApplication application{main};
  AgentContext context;
  OutputRecorder output;
};

}  // namespace corvane::testing
