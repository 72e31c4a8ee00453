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

std::optional<std::uint64_t> SimDesktop::subscribePointerChanges(PointerChangeHandler handler) {
  if (!reportsPointerChanges) return std::nullopt;
  std::uint64_t token = nextToken_++;
  pointerHandlers_[token] = std::move(handler);
  return token;
}

void SimDesktop::pointerChanged() {
  auto notify = [this] {
    std::vector<PointerChangeHandler> snapshot;
    for (const auto& [token, handler] : pointerHandlers_) snapshot.push_back(handler);
    for (auto& handler : snapshot) handler();
  };
  if (main_ != nullptr) {
    asio::post(*main_, notify);
  } else {
    notify();
  }
}

std::unique_ptr<OverlayWindow> SimDesktop::createOverlayWindow(const OverlayWindowRequest& request) {
  if (failWindowCreation) return nullptr;
  auto record = std::make_shared<OverlayRecord>();
  record->number = nextWindowNumber++;
  record->request = request;
  overlays_.push_back(record);
  if (onOverlayCreated) onOverlayCreated(record->number);
  return std::make_unique<SimOverlayWindow>(std::move(record));
}

int SimDesktop::shownOverlays() const {
  int n = 0;
  for (const auto& record : overlays_) n += record->shown ? 1 : 0;
  return n;
}

int SimDesktop::openOverlays() const {
  int n = 0;
  for (const auto& record : overlays_) n += (!record->closed && !record->destroyed) ? 1 : 0;
  return n;
}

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
