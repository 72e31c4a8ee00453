#pragma once
// One capture channel: the stream of one display, the audio that comes with
// it, the remote input injected into it and the local safety measures around
// it. Held by std::shared_ptr; every asynchronous operation keeps it alive.
//
// Threads. The main loop owns every field. The frames queue and the audio
// queue (strands on the worker pool) read only what the frame and audio paths
// need, each through an accessor made for it: the identity of the current
// stream, the preset (PresetName::preset()), the streamed rectangle
// (frameBounds()) and the audio flags (atomics).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "agent/capture/context.hpp"
#include "agent/capture/preset.hpp"
#include "agent/input/key_table.hpp"
#include "agent/input/remote_input.hpp"
#include "agent/protocol.hpp"
#include "platform/desktop.hpp"
#include "platform/image_encoder.hpp"
#include "platform/input_events.hpp"
#include "platform/screen_capture.hpp"

namespace corvane {

// A serial queue of the worker pool, with the label it is known by.
struct SerialQueue {
  SerialQueue(std::string name, asio::thread_pool& pool) : label(std::move(name)), executor(pool.get_executor()) {}
  const std::string label;
  asio::strand<asio::thread_pool::executor_type> executor;
};

// The agent's own failures.
inline constexpr const char* kAgentErrorDomain = "Corvane";

class Capture final : public std::enable_shared_from_this<Capture>,
                      public platform::StreamOutput,
                      public platform::StreamDelegate {
 public:
  Capture(std::optional<std::string> channel, AgentContext& context);
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // ---- fields, in their fixed order ----
  const std::optional<std::string> channel;
  bool stopping = false;
  std::int64_t interruptionRecoveries = 0;
  std::vector<std::unique_ptr<platform::OverlayWindow>> privacyWindows;
  std::unique_ptr<platform::EventTap> inputTap;
  std::unique_ptr<platform::RunLoopSource> inputSource;
  bool blockLocalInput = false;
  // Written only through setCapture(), which keeps the frames and audio
  // queues' view of the current stream in step.
  std::shared_ptr<platform::Stream> capture;
  std::vector<platform::Display> displays;
  std::int64_t displayIndex = 0;
  // The display the last set-up streamed (its size then), which a new
  // catalogue is searched for.
  std::optional<platform::Display> streamedDisplay_;
  bool controlAllowed = false;
  PresetName pictureQuality{"balanced"};
  std::string cursorMode = "show";
  std::optional<platform::StreamConfiguration> streamConfiguration;
  bool updatingCursor = false;
  std::uint64_t cursorRetryAt = 0;
  std::optional<platform::Point> previousCursor;
  std::uint64_t cursorMovedAt;
  std::atomic<bool> audioAllowed{false};
  std::atomic<bool> audioWarningEmitted{false};
  std::uint64_t lastHeartbeat;
  bool switching = false;
  // Written only through setBounds(); the frames queue reads frameBounds().
  platform::Rect bounds{};
  std::set<std::uint16_t> heldKeys;
  std::set<int> heldButtons;
  platform::Point point{};
  // Wheel pixels not yet a whole notch, on a system that scrolls by notches.
  WheelNotches wheelNotches;
  const std::unique_ptr<platform::ImageEncoder> context;
  SerialQueue queue;
  SerialQueue audioQueue;
  const KeyTable& keys;

  // ---- packet output ----
  // Writes one packet tagged with `channel`. Any thread.
  void emit(Packet packet) const;

  // ---- session, stream set-up, failure and stop (main loop) ----
  asio::awaitable<void> start(bool control, bool audio);
  asio::awaitable<void> select(std::int64_t index);
  // Builds the stream of displays[index]; the failure of a platform call, or
  // none. Callers hold `switching` while it runs.
  asio::awaitable<std::optional<platform::Failure>> beginDisplay(std::int64_t index);
  // The screens changed: the catalogue is read again and a streamed display
  // whose size changed is set up again for its new size. A change that finds
  // a set-up under way is looked at once that set-up is over.
  asio::awaitable<void> displaysChanged();
  // One "error" packet for `failure`. Any thread.
  void captureError(const platform::Failure& failure) const;
  // Stops the channel for good; the teardown finishes asynchronously.
  void stop();

  // ---- stream callbacks (platform threads) ----
  void streamDidOutputSample(platform::Stream& stream, const platform::SampleBuffer& sample,
                             platform::OutputType type) override;
  void streamDidStop(platform::Stream& stream, const platform::Failure& failure) override;

  // ---- remote input (main loop) ----
  void input(const Packet& command);
  std::uint64_t flags() const;

  // ---- local safety (main loop) ----
  // Installs the escape hot-key tap unless there is one. False, changing
  // nothing, without accessibility trust (also when a tap exists) or when the
  // system refuses the tap.
  [[nodiscard]] bool ensureEscapeTap();
  // The one place `blockLocalInput` changes: the field and the tap's
  // swallowing state go together. Switching on needs the tap and fails,
  // leaving blocking off, when the system refuses to take the local devices.
  [[nodiscard]] bool setBlockLocalInput(bool block);
  void releaseInput();
  asio::awaitable<void> advanced(Packet command);
  // Ends both advanced modes and removes the tap: the one teardown after any
  // failure, the hot-key, "advancedReset" and stop().
  void clearAdvanced();
  // Takes every privacy overlay off the screen and closes it.
  void closePrivacyWindows();

  // ---- cursor and focus reports ----
  void refreshCursor();    // main loop
  // Main loop, after refreshCursor: whether a poll could change nothing
  // until the pointer moves or a command or screen change arrives. Not while
  // a stream or a visibility update is on its way, a failed update waits for
  // its retry, or "movement" shows a cursor that will hide once still.
  bool cursorSettled() const;
  // Frames queue. The reports of a frame go out together with it (see
  // encodeFrame); called on its own, they go out as a group of their own.
  void emitCursor();
  void emitWindowFocus();

  // ---- computer audio (audio queue) ----
  void emitAudio(const platform::SampleBuffer& sample);

  // ---- views for the queues ----
  // The streamed display's rectangle as last set up. Any thread.
  platform::Rect frameBounds() const;
  // True when `stream` is the one recorded in `capture`. Any thread.
  bool isCurrentStream(const platform::Stream& stream) const;

  AgentContext& agent() const { return context_; }

 private:
  // ---- stream set-up and teardown (capture) ----
  void setCapture(std::shared_ptr<platform::Stream> stream);
  void setBounds(platform::Rect rect);
  void streamStopped(const std::shared_ptr<platform::Stream>& stream, const platform::Failure& failure);
  asio::awaitable<void> recover(std::int64_t index);
  // Clears `switching` and runs a screen change that came meanwhile, unless a
  // recovery is still to come: that one holds the channel until it is over.
  void endSwitching();
  // Brings the catalogue, the stream and `bounds` in step with `catalogue`.
  asio::awaitable<void> followDisplays(std::vector<platform::Display> catalogue);
  asio::awaitable<void> tearDown();
  void prepareFrameLine();
  // `pointer` is where the stream saw the pointer as it read the picture;
  // without it the desktop is asked.
  void encodeFrame(const platform::Stream& stream, const platform::PixelBuffer& pixels,
                   const std::optional<platform::Point>& pointer);
  // Appends the "windowFocus" and then the "cursor" line of the current frame
  // to `lines` (either may be missing).
  void appendWindowFocus(std::string& lines);
  void appendCursor(std::string& lines, const std::optional<platform::Point>& seen = std::nullopt);
  void appendTagged(Packet packet, std::string& lines) const;
  void emitAudioOf(const platform::Stream* stream, const platform::SampleBuffer& sample);
  // Hands lines of `stream` to the output only while it is the recorded
  // stream, deciding under the same lock that setCapture() takes. So once
  // the teardown has let the stream go, no frame, report or audio line of it
  // can follow: the "channelStopped" written after that is the channel's last
  // word, however long an encode that began before was still running.
  bool emitStreamLines(const platform::Stream* stream, std::string_view lines, bool audio);

  AgentContext& context_;
  // A screen change came while `switching` was held.
  bool displaysChangedPending_ = false;
  // "channelStopped" has been written: the host may give the name to a new
  // channel now, so nothing of this one may follow (a set-up still under way
  // at the stop would otherwise report its catalogue or its failure).
  // Read by emit() on any thread.
  std::atomic<bool> stoppedReported_{false};
  // emit() without that test: for "channelStopped" itself.
  void emitTagged(Packet packet) const;
  // Recoveries decided on and not yet over. A set-up whose stream was
  // interrupted before it ended does not let go of the channel: the recovery
  // it caused still has to run.
  int recoveriesUnderWay_ = 0;
  // Names this channel's frames and audio in the output queue.
  const std::uint64_t outputKey_;
  // The stream recorded in `capture`, as the queues and platform threads see
  // it: its address for the per-sample test, and a weak reference so that a
  // stop callback can hold on to the stream it names until the main loop has
  // looked at it. Both change under streamMutex_.
  std::atomic<const platform::Stream*> currentStream_{nullptr};
  mutable std::mutex streamMutex_;
  std::weak_ptr<platform::Stream> currentWeak_;
  mutable std::mutex boundsMutex_;
  platform::Rect frameBounds_{};
  // The frame line as far as the Base64 text starts, and its end; made once.
  std::string framePrefix_;
  std::string frameSuffix_;
  bool frameLineUsable_ = false;
  // Reused for every frame on the frames queue: the frame line and its reports.
  std::string frameLine_;
  std::string reportLines_;

  // ---- input (input-safety) ----

  // ---- safety (input-safety) ----
  platform::TapVerdict tapEvent(platform::EventType type, const platform::InputEvent& event);
  // Ends the advanced modes from a main-loop job of its own (never inside the
  // tap's callback), then reports "Stopped locally" as `packetType`.
  void stopLocally(const char* packetType);
  void removeEscapeTap();
  asio::awaitable<bool> privacyOn();
  void emitAdvancedResult(const std::string& id, bool ok);
  // The ids of "advanced" commands waiting inside privacyOn(), by a serial
  // of their own. A stop answers them (not ok) before the channel reports
  // its end; a command resuming after that finds itself answered.
  std::map<std::uint64_t, std::string> advancedWaiting_;
  // Counts the teardowns of the advanced modes that were no one's wish (a
  // failed command, the hot-key, a tap the system ended). A privacy command
  // whose wait spans one has lost its overlays to it: it is not ok, though
  // none of its own steps failed.
  std::uint64_t advancedTornDown_ = 0;
  std::uint64_t advancedSerial_ = 0;
  void answerWaitingAdvanced();

  // ---- cursor and audio (cursor-audio) ----
  // Main loop: the end of a cursor-visibility update asked for `stream`.
  void cursorUpdateFinished(const std::weak_ptr<platform::Stream>& stream, bool wanted, bool failed);
  // Audio queue only: the line every "audio" packet is built in.
  std::string audioLine_;
};

}  // namespace corvane
