#pragma once
// What waits to go to one browser. A browser that reads slowly must not make
// the host hold more and more: of frames only the newest waits (one may be
// on the wire), sound is dropped while too much is unsent, and everything
// else (small: reports, errors) is always sent, up to a hard bound past
// which the browser counts as stuck and is disconnected.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace corvane::host {

struct OutMessage {
  enum class Kind { Frame, Audio, Other, Pong };
  Kind kind;
  bool binary;
  std::string payload;
};

class Outbox {
 public:
  struct Limits {
    std::size_t audioBytes = 512 * 1024;       // unsent bytes beyond which sound is dropped
    std::size_t stuckBytes = 8 * 1024 * 1024;  // unsent bytes of reports beyond which the browser is stuck
  };
  Outbox() = default;
  explicit Outbox(Limits limits) : limits_(limits) {}

  // Queues a message; false when the browser is stuck and must go.
  bool push(OutMessage m);
  // The next message to write now, if the wire is free for it. The caller
  // writes it and calls written() when the write completes.
  std::optional<OutMessage> next();
  void written(OutMessage::Kind kind, std::size_t bytes);

  std::size_t droppedFrames() const { return droppedFrames_; }
  std::size_t droppedAudio() const { return droppedAudio_; }
  std::size_t droppedPongs() const { return droppedPongs_; }
  std::size_t unsentBytes() const { return queuedBytes_ + inFlightBytes_; }
  bool idle() const { return !frame_ && !pong_ && queue_.empty() && inFlight_ == 0; }

 private:
  Limits limits_;
  std::optional<OutMessage> frame_;  // newest frame not yet on the wire
  bool frameInFlight_ = false;
  std::optional<OutMessage> pong_;   // answer to the newest ping not yet on the wire
  bool pongInFlight_ = false;
  std::deque<OutMessage> queue_;     // everything else, in order
  std::size_t queuedBytes_ = 0;
  std::size_t inFlightBytes_ = 0;
  std::size_t inFlight_ = 0;
  std::size_t droppedFrames_ = 0;
  std::size_t droppedAudio_ = 0;
  std::size_t droppedPongs_ = 0;
};

}  // namespace corvane::host
