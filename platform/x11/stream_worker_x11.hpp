#pragma once
// The thread behind one display stream, and the state it shares with the
// stream object. Kept apart from X11Stream so that the thread can outlive a
// stream that is dropped without being stopped: it then notices and ends.

#include "platform/screen_capture.hpp"
#include "platform/frames/frame_pipeline.hpp"
#include "platform/x11/audio_capture_pulse.hpp"
#include "platform/x11/connection_x11.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::platform::x11 {

Failure connectionInterrupted();
Failure captureRefused();
Failure cannotLeaveWindowsOut();

class StreamWorker : public std::enable_shared_from_this<StreamWorker> {
 public:
  StreamWorker(ContentFilter filter, StreamConfiguration configuration, std::weak_ptr<StreamDelegate> delegate);
  ~StreamWorker();

  void bind(std::weak_ptr<Stream> stream) { stream_ = std::move(stream); }
  void addOutput(std::weak_ptr<StreamOutput> output, OutputType type, asio::any_io_executor queue);

  // Blocking; on the backend's completion thread. Start connects and checks
  // that the display exists before the thread runs.
  std::optional<Failure> start();
  void stop();
  // Tells the thread to end without waiting for it.
  void requestStop();
  void setConfiguration(const StreamConfiguration& configuration);
  // Blocking (it may ask the server); on the backend's completion thread.
  std::optional<Failure> setFilter(const ContentFilter& filter);
  // Records computer audio while the stream runs and its configuration asks
  // for it, at the configured format. Any thread.
  void reconcileAudio();

  // For tests: how often the thread woke (for anything, its liveness
  // questions to a quiet server included) and how often it looked at the
  // screen. Both stay still while nothing changes.
  std::uint64_t wakeups() const { return wakeups_.load(); }
  std::uint64_t looks() const { return looks_.load(); }

 private:
  struct Output {
    std::weak_ptr<StreamOutput> output;
    asio::any_io_executor queue;
  };
  struct Settings {
    ContentFilter filter;
    StreamConfiguration configuration;
    std::uint64_t filterGeneration = 0;  // counts the filters set
  };

  void run(std::unique_ptr<Connection> conn);
  void fail(const Failure& failure);
  void deliver(std::shared_ptr<SampleBuffer> sample);
  void deliverAudio(std::shared_ptr<SampleBuffer> sample, std::uint64_t recording);
  Settings settings();
  bool stopRequested();
  // Wakes the thread out of its wait: a stop, new settings, a frame handed
  // back while it held off. Any thread.
  void signal();

  std::weak_ptr<StreamDelegate> delegate_;
  std::weak_ptr<Stream> stream_;

  std::mutex mutex_;  // guards everything below but the atomics
  Settings settings_;
  std::vector<Output> screenOutputs_;
  std::vector<Output> audioOutputs_;
  // Which recorder's blocks are still wanted; one left behind by a stop or a
  // new format may hand over a last block, which is dropped.
  std::uint64_t recording_ = 0;
  bool stopRequested_ = false;
  std::thread thread_;

  // Held apart from `mutex_`, which a recorder's blocks take on delivery,
  // so that a recorder is never made or let go under it.
  std::mutex audioMutex_;
  std::unique_ptr<AudioRecorder> recorder_;

  std::atomic<int> inFlight_{0};
  // Set while the thread waits for the consumer to hand a frame back.
  std::atomic<bool> waitingForRoom_{false};
  std::shared_ptr<frames::BufferPool> pool_;
  int wakeFd_ = -1;  // an eventfd the thread polls beside the server's socket
  std::atomic<std::uint64_t> wakeups_{0};
  std::atomic<std::uint64_t> looks_{0};
};

}  // namespace corvane::platform::x11
