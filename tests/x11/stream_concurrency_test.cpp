// A display stream used from several threads at once, as the agent does:
// configuration updates from the main loop, samples on a frames queue, stop
// and drop from completion threads.

#include "platform/screen_capture.hpp"
#include "tests/x11/stream_recorder.hpp"
#include "tests/x11/test_window.hpp"
#include "tests/x11/xvfb.hpp"

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace corvane {
namespace {

using platform::StreamConfiguration;

class X11StreamConcurrency : public ::testing::Test {
 protected:
  std::shared_ptr<platform::Stream> startStream(std::shared_ptr<testing::StreamRecorder> recorder) {
    std::promise<platform::ShareableContent> content;
    service_->getShareableContent(false, true, [&](platform::ShareableContent c, std::optional<platform::Failure>) {
      content.set_value(std::move(c));
    });
    auto displays = content.get_future().get().displays;
    StreamConfiguration config;
    config.width = 640;
    config.height = 360;
    config.minimumFrameInterval = {1, 60};
    config.queueDepth = 3;
    auto stream = service_->createStream({displays.at(0), {}}, config, recorder);
    stream->addStreamOutput(recorder, platform::OutputType::screen, asio::make_strand(queue_));
    std::promise<void> started;
    stream->startCapture([&](std::optional<platform::Failure>) { started.set_value(); });
    started.get_future().get();
    return stream;
  }

  testing::Xvfb xvfb_{3200, 1200, testing::twoMonitors()};
  asio::thread_pool queue_{2};
  asio::io_context main_;
  std::unique_ptr<platform::ScreenCapture> service_ = platform::makeSystemScreenCapture(main_);
};

TEST_F(X11StreamConcurrency, UpdatesWhileSamplesFlowTakeEffectAndStopEndsDelivery) {
  testing::TestClient client;
  auto window = client.createWindow(0, 0, 200, 200, 0xff0000);
  auto recorder = std::make_shared<testing::StreamRecorder>();
  auto stream = startStream(recorder);
  std::atomic<bool> done{false};
  std::thread painter([&] {
    for (std::uint32_t i = 0; !done.load(); ++i) {
      client.fill(window, (i & 1) ? 0xff0000 : 0x0000ff);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::thread> updaters;
  std::atomic<int> completions{0};
  for (int t = 0; t < 2; ++t) {
    updaters.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        StreamConfiguration config;
        config.width = t == 0 ? 640 : 320;
        config.height = t == 0 ? 360 : 180;
        config.minimumFrameInterval = {1, 60};
        config.queueDepth = 3;
        config.showsCursor = (i & 1) != 0;
        // Planes and 32-bit pictures in turn: the planes' pipeline is reset
        // and its buffers come back from the frames queue's threads.
        config.pixelFormat = i % 3 == 0 ? platform::kPixelFormat32BGRA : platform::kPixelFormat420PlanarFullRange;
        stream->updateConfiguration(config, [&](std::optional<platform::Failure> f) {
          EXPECT_FALSE(f);
          completions.fetch_add(1);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
  }
  for (auto& u : updaters) u.join();
  ASSERT_TRUE(recorder->waitForPicture(5));
  std::promise<void> stopped;
  stream->stopCapture([&](std::optional<platform::Failure>) { stopped.set_value(); });
  stopped.get_future().get();
  done = true;
  painter.join();
  const std::size_t afterStop = recorder->pictureCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  queue_.wait();
  EXPECT_LE(recorder->pictureCount(), afterStop + 3);  // at most what was already queued
  EXPECT_EQ(completions.load(), 40);
}

TEST_F(X11StreamConcurrency, AStreamDroppedWhileRunningEndsItsThreadQuietly) {
  testing::TestClient client;
  auto window = client.createWindow(0, 0, 200, 200, 0xff0000);
  for (int round = 0; round < 5; ++round) {
    auto recorder = std::make_shared<testing::StreamRecorder>();
    auto stream = startStream(recorder);
    client.fill(window, round & 1 ? 0x00ff00 : 0xff00ff);
    recorder->waitForPicture(1);
    stream.reset();  // no stop: the thread notices and ends
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST_F(X11StreamConcurrency, FilterChangesWhileSamplesFlowAndADropWhileComposing) {
  testing::TestClient client;
  auto painted = client.createWindow(0, 0, 200, 200, 0xff0000);
  auto left = client.createWindow(100, 100, 300, 300, 0x000000);
  std::promise<platform::ShareableContent> content;
  service_->getShareableContent(false, false, [&](platform::ShareableContent c, std::optional<platform::Failure>) {
    content.set_value(std::move(c));
  });
  auto displays = content.get_future().get().displays;
  for (int round = 0; round < 2; ++round) {
    auto recorder = std::make_shared<testing::StreamRecorder>();
    auto stream = startStream(recorder);
    std::atomic<bool> done{false};
    std::thread painter([&] {
      for (std::uint32_t i = 0; !done.load(); ++i) {
        client.fill(painted, (i & 1) ? 0xff0000 : 0x0000ff);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::atomic<int> completions{0};
    std::vector<std::thread> updaters;
    for (int t = 0; t < 2; ++t) {
      updaters.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          std::vector<platform::Window> excluded;
          if (((i + t) & 1) != 0) excluded.push_back({left, 0, true});
          stream->updateContentFilter({displays.at(0), excluded}, [&](std::optional<platform::Failure> f) {
            EXPECT_FALSE(f);
            completions.fetch_add(1);
          });
          std::this_thread::sleep_for(std::chrono::milliseconds(7));
        }
      });
    }
    for (auto& u : updaters) u.join();
    EXPECT_TRUE(recorder->waitForPicture(3));
    for (int i = 0; i < 100 && completions.load() < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(completions.load(), 20);
    if (round == 0) {
      // Left composing, then stopped politely.
      stream->updateContentFilter({displays.at(0), {{left, 0, true}}}, [](std::optional<platform::Failure>) {});
      std::promise<void> stopped;
      stream->stopCapture([&](std::optional<platform::Failure>) { stopped.set_value(); });
      stopped.get_future().get();
    } else {
      stream.reset();  // dropped: the thread ends on its own
    }
    done = true;
    painter.join();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace corvane
