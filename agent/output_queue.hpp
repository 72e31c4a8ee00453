#pragma once
// Lines on their way to one file descriptor (standard output), written by a
// thread of their own so that no producer ever waits for the reader.
//
// Why a thread: the host may read slowly, stop reading for a while, or set
// its end of the pipe non-blocking (which, when the descriptor was inherited,
// is also ours). Writing on the producer's thread would then either block the
// main loop (no input, no heartbeat check, no shutdown) or cut a line at
// EAGAIN. Here producers only append whole lines; the writer waits for the
// pipe with poll() and always finishes the line it has begun.
//
// What waits and what is dropped when the reader falls behind:
// - control lines (everything but frames and audio) wait as long as it
//   takes and are never dropped;
// - a frame, with the reports that follow it, is one group per stream key:
//   a newer group replaces the one still waiting (newest kept, dropped
//   whole), so a slow reader gets fewer, current pictures;
// - audio lines of a key wait up to kMaxAudioBacklog deep; beyond that the
//   oldest waiting one is dropped whole.
// Lines of one producer thread keep their order; a group that replaces an
// older one takes its place in the queue.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <deque>

namespace corvane {

class OutputQueue {
 public:
  // Audio lines (10 ms blocks) of one key that may wait: half a second.
  static constexpr std::size_t kMaxAudioBacklog = 50;

  // Does not own `fd`; its flags (blocking or not) are left as they are,
  // since the descriptor may be shared with the host.
  explicit OutputQueue(int fd);
  // Finishes the line being written (bounded by `flush`'s budgets), drops the
  // rest and joins the writer.
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // One or more whole lines, each ending in a line feed.
  void pushControl(std::string_view lines);
  void pushFrame(std::uint64_t key, std::string_view lines);
  void pushAudio(std::uint64_t key, std::string_view line);

  // Waits until everything queued has been written or `queued` has passed;
  // a line begun by then is finished, for at most `line` more. With
  // `exiting`, no further line is begun afterwards, so the process can end
  // without leaving a line cut. True when nothing is left unwritten.
  bool flush(std::chrono::milliseconds queued, std::chrono::milliseconds line, bool exiting);

  struct Counts {
    std::uint64_t framesReplaced = 0;
    std::uint64_t audioDropped = 0;
    bool broken = false;  // a write failed for good: the reader has gone
  };
  Counts counts() const;

 private:
  enum class Kind { control, frame, audio };
  struct Entry {
    Kind kind;
    std::uint64_t key;
    std::string bytes;
  };

  void startWriter();  // under mutex_
  void serve();
  // Writes all of `bytes`, waiting for the descriptor when it is full. False
  // when the descriptor failed for good or `quit_` came while waiting.
  bool writeWhole(std::string_view bytes);

  const int fd_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Entry> entries_;
  std::unordered_map<std::uint64_t, std::list<Entry>::iterator> waitingFrame_;
  std::unordered_map<std::uint64_t, std::deque<std::list<Entry>::iterator>> waitingAudio_;
  bool writing_ = false;  // the writer holds an entry it has begun
  bool holdNewLines_ = false;
  bool quit_ = false;
  bool broken_ = false;
  std::uint64_t framesReplaced_ = 0;
  std::uint64_t audioDropped_ = 0;
  std::thread writer_;
};

}  // namespace corvane
