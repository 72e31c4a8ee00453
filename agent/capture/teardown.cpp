// stop(): the channel's teardown. Named channels report "channelStopped";
// the unnamed one of single-capture mode ends the process.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "agent/capture/await_platform.hpp"
#include "agent/capture/capture.hpp"

namespace corvane {

void Capture::stop() {
  stopping = true;
  clearAdvanced();
  answerWaitingAdvanced();
  controlAllowed = false;
  releaseInput();
  asio::co_spawn(
      context_.main, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->tearDown(); },
      asio::detached);
}

asio::awaitable<void> Capture::tearDown() {
  if (capture) {
    auto stream = capture;
    setCapture(nullptr);
    co_await awaitStop(stream);  // a failure to stop changes nothing here
  }
  if (channel) {
    // A channel stopped once more (its heartbeat ran out after a screen
    // change stopped it) says so again; nothing else of it follows.
    emitTagged(Packet{{"type", "channelStopped"}});
    stoppedReported_ = true;
  } else {
    context_.application.terminate();
  }
}

}  // namespace corvane
