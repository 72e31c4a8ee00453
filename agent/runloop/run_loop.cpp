#include "agent/runloop/run_loop.hpp"

#include <asio/post.hpp>

namespace corvane {

using namespace std::chrono_literals;

RunLoop::RunLoop(bool multi, AgentContext& context, ExitProcess exitProcess)
    : multi_(multi), context_(context), exitProcess_(std::move(exitProcess)) {
  if (!multi_) captures.emplace(kPrimaryChannel, makeChannel(std::nullopt));
}

RunLoop::~RunLoop() {
  // Channels that a task still holds may end a set-up after the loop is gone.
  if (cursorPollStarted_) context_.setUpEnded = nullptr;
  if (screenChangeToken_) context_.desktop.unsubscribeScreenChanges(*screenChangeToken_);
  if (pointerChangeToken_) context_.desktop.unsubscribePointerChanges(*pointerChangeToken_);
  if (terminationWatch_) {
    asio::error_code ignored;
    terminationWatch_->cancel(ignored);
    terminationWatch_->release();  // the descriptor belongs to whoever made it
  }
}

void RunLoop::watchTerminationSignals(int fd) {
  if (fd < 0) return;
  terminationWatch_ = std::make_unique<asio::posix::stream_descriptor>(context_.main, fd);
  // The descriptor stays readable once signalled, so one wait is all it
  // takes; the shutdown then runs between commands like any other handler.
  terminationWatch_->async_wait(asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& error) {
    if (error) return;  // the loop went away first
    endOfInput();
  });
}

void RunLoop::watchScreenChanges() {
  // Kept for the life of the process; nothing unsubscribes.
  screenChangeToken_ = context_.desktop.subscribeScreenChanges([this] { screenParametersChanged(); });
}

void RunLoop::startHeartbeatCheck() {
  heartbeatTimer_ = std::make_unique<PeriodicTimer>(context_.main, 1s, 1s, [this] { checkHeartbeats(); });
}

void RunLoop::startCursorPoll() {
  cursorPollStarted_ = true;
  context_.setUpEnded = [this] { wakeCursorPoll(); };
  pointerChangeToken_ = context_.desktop.subscribePointerChanges([this] { wakeCursorPoll(); });
  wakeCursorPoll();
}

void RunLoop::wakeCursorPoll() {
  // Only a poll that was started may rest or wake.
  if (!cursorPollStarted_ || cursorTimer_) return;
  cursorTimer_ = std::make_unique<PeriodicTimer>(context_.main, 0s, 100ms, [this] { pollCursor(); });
}

std::thread RunLoop::startReader(ByteSource input) {
  // The reader only reads, parses, notes heartbeat arrivals and posts: it
  // never touches the table or a channel, and a post never waits for the main
  // loop to take it.
  return std::thread([this, input = std::move(input)] {
    asio::io_context& main = context_.main;
    readCommands(input, {[this, &main](Packet command) {
                           noteArrival(command);
                           asio::post(main, [this, command = std::move(command)] { dispatch(command); });
                         },
                         [this, &main] { asio::post(main, [this] { endOfInput(); }); }});
  });
}

void endProcess(int status) {
  // The line the output is in the middle of is finished first (within a
  // bound), so the host never reads a cut line at the end.
  finishOutputAndExit(status, kAgentExitQueuedBudget);
}

}  // namespace corvane
