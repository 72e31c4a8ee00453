#pragma once
// A scripted screen-capture service for tests. Displays, windows and bounds
// are set by the test; every asynchronous call can answer at once, be held
// until the test releases it, or fail with a scripted failure; completions can
// arrive on the caller's thread or on a thread of the sim's own. Every stream
// made is kept and records what was done to it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/screen_capture.hpp"

namespace corvane::platform::sim {

class SimScreenCapture;

enum class Call { shareableContent, startCapture, stopCapture, updateConfiguration, updateContentFilter };

class SimStream final : public Stream, public std::enable_shared_from_this<SimStream> {
 public:
  SimStream(SimScreenCapture& owner, ContentFilter filter, StreamConfiguration configuration,
            std::weak_ptr<StreamDelegate> delegate);

  std::optional<Failure> addStreamOutput(std::weak_ptr<StreamOutput> output, OutputType type,
                                         asio::any_io_executor queue) override;
  void startCapture(Completion done) override;
  void stopCapture(Completion done) override;
  void updateConfiguration(const StreamConfiguration& configuration, Completion done) override;
  void updateContentFilter(const ContentFilter& filter, Completion done) override;

  // What the stream was made with and what was done to it since.
  ContentFilter filter() const;
  StreamConfiguration configuration() const;
  std::vector<StreamConfiguration> configurationUpdates() const;
  std::vector<ContentFilter> filterUpdates() const;
  bool hasOutput(OutputType type) const;
  int startCalls() const;
  int stopCalls() const;
  // Started successfully and not stopped since (neither asked to stop nor
  // failed). A stream nobody stopped stays running even when released.
  bool running() const;

  // Posts `sample` to the output of `type` on its queue. False when there is
  // no such output. Works whether or not the stream runs, so tests can send
  // late samples of a stream that was replaced.
  bool deliver(const SampleBuffer& sample, OutputType type = OutputType::screen);
  // Ends the stream with `failure` for good (a start answered later does not
  // revive it): it stops running and its delegate is told
  // on the calling thread, or on the sim's thread when completions go there.
  void fail(const Failure& failure);

 private:
  friend class SimScreenCapture;
  struct OutputSlot {
    std::weak_ptr<StreamOutput> output;
    asio::any_io_executor queue;
  };

  SimScreenCapture& owner_;
  std::weak_ptr<StreamDelegate> delegate_;
  mutable std::mutex mutex_;
  ContentFilter filter_;
  StreamConfiguration configuration_;
  std::vector<StreamConfiguration> configurationUpdates_;
  std::vector<ContentFilter> filterUpdates_;
  std::map<OutputType, OutputSlot> outputs_;
  int startCalls_ = 0;
  int stopCalls_ = 0;
  bool running_ = false;
  bool failed_ = false;
};

class SimScreenCapture final : public ScreenCapture {
 public:
  SimScreenCapture();
  ~SimScreenCapture() override;
  SimScreenCapture(const SimScreenCapture&) = delete;
  SimScreenCapture& operator=(const SimScreenCapture&) = delete;

  // --- the scripted desktop ---
  void setDisplays(std::vector<Display> displays);
  void setWindows(std::vector<Window> windows);
  // Bounds of a display; a display without bounds of its own sits at the
  // origin with its own size.
  void setDisplayBounds(std::uint32_t displayId, Rect bounds);

  // --- answering calls ---
  // While held, calls of that kind wait until released (oldest first).
  void hold(Call call);
  // Stops holding; calls already waiting stay waiting until released.
  void answerAtOnce(Call call);
  // The next call of that kind fails with `failure` (scripted failures are
  // used in order, one per call).
  void failNext(Call call, Failure failure);
  // Releases the oldest waiting call of that kind, with `failure` or success.
  // False when none waits.
  bool release(Call call, std::optional<Failure> failure = std::nullopt);
  int waiting(Call call) const;
  // Completions and delegate calls run on a sim thread instead of the
  // caller's, as the real service does.
  void setCompletionsOnOwnThread(bool enabled);
  // Optional: what the last stream creation must report from addStreamOutput.
  void failNextAddOutput(Failure failure);

  // --- recording ---
  std::vector<std::shared_ptr<SimStream>> streams() const;
  std::shared_ptr<SimStream> lastStream() const;
  int calls(Call call) const;
  struct ContentRequest {
    bool excludeDesktopWindows;
    bool onScreenWindowsOnly;
  };
  std::vector<ContentRequest> contentRequests() const;
  int runningStreams() const;

  // --- the service ---
  void getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly, ContentHandler done) override;
  Rect displayBounds(std::uint32_t displayId) override;
  std::shared_ptr<Stream> createStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                       std::weak_ptr<StreamDelegate> delegate) override;

  // A complete BGRA screen sample of one colour, owning its pixels.
  static SampleBuffer solidFrame(int width, int height, std::uint8_t blue, std::uint8_t green, std::uint8_t red,
                                 FrameStatus status = FrameStatus::complete);
  // A screen sample with the given status and no picture.
  static SampleBuffer statusOnly(std::optional<std::int64_t> status);

 private:
  friend class SimStream;
  struct Pending {
    Call call;
    std::function<void(std::optional<Failure>)> answer;
  };

  // Runs `answer` now, later (held) or on the sim thread, with a scripted
  // failure if one is queued.
  void route(Call call, std::function<void(std::optional<Failure>)> answer);
  void finish(std::function<void()> work);
  void workerLoop();

  mutable std::mutex mutex_;
  std::vector<Display> displays_;
  std::vector<Window> windows_;
  std::map<std::uint32_t, Rect> bounds_;
  std::map<Call, bool> held_;
  std::map<Call, std::deque<Failure>> scripted_;
  std::deque<Pending> pending_;
  std::map<Call, int> calls_;
  std::vector<ContentRequest> contentRequests_;
  std::vector<std::shared_ptr<SimStream>> streams_;
  std::optional<Failure> addOutputFailure_;

  bool ownThread_ = false;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
  bool quit_ = false;
  std::thread worker_;
};

}  // namespace corvane::platform::sim
