#include "agent/runloop/periodic_timer.hpp"

namespace corvane {

PeriodicTimer::PeriodicTimer(asio::io_context& main, std::chrono::steady_clock::duration first,
                             std::chrono::steady_clock::duration period, std::function<void()> tick)
    : state_(std::make_shared<State>(main, std::chrono::steady_clock::now() + first)) {
  state_->period = period;
  state_->tick = std::move(tick);
  arm(state_);
}

PeriodicTimer::~PeriodicTimer() {
  state_->stopped = true;
  state_->timer.cancel();
}

void PeriodicTimer::arm(const std::shared_ptr<State>& state) {
  state->timer.async_wait([state](const asio::error_code& error) {
    if (error || state->stopped) return;
    const auto now = std::chrono::steady_clock::now();
    auto next = state->timer.expiry() + state->period;
    while (next <= now) next += state->period;
    state->timer.expires_at(next);
    state->tick();
    if (!state->stopped) arm(state);
  });
}

}  // namespace corvane
