#include "platform/sim/desktop_sim.hpp"

#include <vector>

#include <asio/post.hpp>

namespace corvane::platform::sim {

std::uint64_t SimDesktop::subscribeScreenChanges(ScreenChangeHandler handler) {
  std::uint64_t token = nextToken_++;
  handlers_[token] = std::move(handler);
  return token;
}

void SimDesktop::unsubscribeScreenChanges(std::uint64_t token) { handlers_.erase(token); }

void SimDesktop::screensChanged() {
  auto notify = [this] {
    // A handler may unsubscribe (or subscribe) while we walk.
    std::vector<ScreenChangeHandler> snapshot;
    for (const auto& [token, handler] : handlers_) snapshot.push_back(handler);
    for (auto& handler : snapshot) handler();
  };
  if (main_ != nullptr) {
    asio::post(*main_, notify);
  } else {
    notify();
  }
}

}  // namespace corvane::platform::sim

namespace corvane::platform {

std::unique_ptr<Desktop> makeSystemDesktop(asio::io_context& main) { return std::make_unique<sim::SimDesktop>(&main); }

}  // namespace corvane::platform
