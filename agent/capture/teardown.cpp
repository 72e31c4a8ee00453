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
    emit(Packet{{"type", "channelStopped"}});
  } else {
    context_.application.terminate();
  }
}

}  // namespace corvane
