// A stream the platform stopped: set up again after an interrupted
// connection (twice at most in a channel's life), otherwise reported.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/capture/capture.hpp"

namespace corvane {

void Capture::streamDidStop(platform::Stream& stream, const platform::Failure& failure) {
  // A stream that is not the recorded one never becomes it again, so the
  // callback of a replaced stream can be dropped here already. Holding the
  // recorded stream keeps its address from being reused before the main loop
  // compares it.
  std::shared_ptr<platform::Stream> held;
  {
    std::lock_guard<std::mutex> hold(streamMutex_);
    auto current = currentWeak_.lock();
    if (current.get() == &stream) held = std::move(current);
  }
  // A backend calls only a delegate it could lock, but a callback racing the
  // channel's last release must still end quietly rather than throw.
  auto self = weak_from_this().lock();
  if (!held || !self) return;
  asio::post(context_.main, [self = std::move(self), held = std::move(held), failure] {
    self->streamStopped(held, failure);
  });
}

void Capture::streamStopped(const std::shared_ptr<platform::Stream>& stream, const platform::Failure& failure) {
  if (stopping) return;
  if (!capture || capture != stream) return;  // already replaced or let go

  const bool interrupted =
      failure.domain == platform::kStreamErrorDomain && failure.code == platform::kStreamErrorConnectionInterrupted;
  if (interrupted && interruptionRecoveries < 2 && context_.permissions.screenRecordingAllowed()) {
    ++interruptionRecoveries;
    setCapture(nullptr);  // let go without asking it to stop: it has stopped
    // Remote input finds no stream until the recovery is over, so the remote
    // side's own key and button ups would be dropped: let go of what it holds
    // now rather than leave it pressed through the wait.
    releaseInput();
    // Held until the recovery is over, also when a set-up that was under way
    // as the stream failed ends first: the channel is waiting to recover, not
    // idle, so a screen change is kept for later and no second set-up starts.
    switching = true;
    ++recoveriesUnderWay_;
    const std::int64_t index = displayIndex;
    asio::co_spawn(
        context_.main, [self = shared_from_this(), index]() -> asio::awaitable<void> { co_await self->recover(index); },
        asio::detached);
    return;
  }
  // The stopped stream stays recorded, so a "start" is ignored until a
  // "monitor" or "quality" builds a new one.
  captureError(failure);
}

asio::awaitable<void> Capture::recover(std::int64_t index) {
  asio::steady_timer wait(context_.main, context_.recoveryDelay);
  asio::error_code ignored;  // a cancelled wait counts as over
  co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (!stopping) {
    auto failure = co_await beginDisplay(index);
    if (failure && !stopping) captureError(*failure);
  }
  --recoveriesUnderWay_;
  endSwitching();
}

}  // namespace corvane
