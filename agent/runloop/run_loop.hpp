#pragma once
// Agent mode around one table of capture channels: the command dispatcher,
// the heartbeat check, the cursor poll, the screen-change check and the
// end-of-input shutdown, all on the main loop, plus the reader thread that
// feeds them.
//
// Every check is a plain member function, so tests call them directly with a
// ManualClock instead of waiting for the timers that call them in the agent.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <asio/posix/stream_descriptor.hpp>

#include "agent/capture/capture.hpp"
#include "agent/capture/context.hpp"
#include "agent/protocol.hpp"
#include "agent/runloop/command_reader.hpp"
#include "agent/runloop/heartbeat_arrivals.hpp"
#include "agent/runloop/periodic_timer.hpp"

namespace corvane {

// Channel name -> channel. Only the main loop touches it.
using ChannelTable = std::map<std::string, std::shared_ptr<Capture>, std::less<>>;

// The key of the one unnamed channel of single-capture mode.
inline constexpr const char* kPrimaryChannel = "primary";
// A "start" for a new name is ignored while this many channels exist.
inline constexpr std::size_t kMaxChannels = 10;
// A channel whose last heartbeat is older than this is stopped; exactly this
// old still counts as alive.
inline constexpr std::uint64_t kHeartbeatTimeoutNanoseconds = 4'000'000'000;

class RunLoop {
 public:
  // Ends the process with the given status, at once. Replaced in tests, where
  // it only records the status and returns.
  using ExitProcess = std::function<void(int status)>;

  // Creates the channel table: "primary" with an unnamed channel in
  // single-capture mode, empty in multi-capture mode. Main thread.
  RunLoop(bool multi, AgentContext& context, ExitProcess exitProcess);
  // In the agent the loop lives as long as the process; tests that end one
  // early leave no screen-change handler pointing at it.
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  bool multi() const { return multi_; }

  // ---- set-up, in the order agent mode performs it (main thread) ----
  void watchScreenChanges();
  // First check one second from now, then every second.
  void startHeartbeatCheck();
  // First poll at once, then every 100 ms. On a desktop that tells of
  // pointer moves itself the poll rests while every channel is settled (see
  // Capture::cursorSettled) and starts again, at once, on a pointer move, a
  // command or a screen change.
  void startCursorPoll();
  bool cursorPollRunning() const { return cursorTimer_ != nullptr; }
  // Once `fd` is readable (a termination signal arrived), runs the
  // end-of-input shutdown, once.
  void watchTerminationSignals(int fd);
  // Starts the reader thread on `input`. It posts every command, and at the
  // end the shutdown, to the main loop, in input order, and never waits for
  // the main loop to handle them.
  std::thread startReader(ByteSource input);

  // ---- handlers (main loop) ----
  void dispatch(const Packet& command);
  void checkHeartbeats();
  void pollCursor();
  void screenParametersChanged();
  void endOfInput();
  // The process is about to end (the application's run is over): every
  // channel still in the table is stopped, so none leaves its remote input
  // held or its advanced modes on. In single-capture mode a "start" after a
  // "stop" makes a new channel while the old one's teardown is still ending
  // the process.
  void endOfRun();

  // The channel table; public so tests can look at it and arrange it.
  ChannelTable captures;

 private:
  std::shared_ptr<Capture> makeChannel(std::optional<std::string> name);
  // Runs `task` as a coroutine on the main loop after the current handler
  // returns; nobody waits for it.
  template <typename Task>
  void spawn(Task task);

  // Starts the resting cursor poll again; a running one goes on as it is.
  void wakeCursorPoll();

  // Notes a heartbeat line as the reader reads it (reader thread).
  void noteArrival(const Packet& command);

  const bool multi_;
  AgentContext& context_;
  HeartbeatArrivals heartbeatArrivals_;
  ExitProcess exitProcess_;
  std::optional<std::uint64_t> screenChangeToken_;
  std::unique_ptr<PeriodicTimer> heartbeatTimer_;
  std::unique_ptr<PeriodicTimer> cursorTimer_;
  std::optional<std::uint64_t> pointerChangeToken_;
  bool cursorPollStarted_ = false;
  std::unique_ptr<asio::posix::stream_descriptor> terminationWatch_;
};

// The exit used outside tests: leaves with `status` as soon as the output
// has finished the line it is writing (bounded). The reader thread may still
// be blocked on standard input and encoders may still run on the worker
// pool, so destructors are not run under them.
[[noreturn]] void endProcess(int status);

}  // namespace corvane
