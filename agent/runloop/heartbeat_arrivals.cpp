#include "agent/runloop/heartbeat_arrivals.hpp"

#include <algorithm>

namespace corvane {

void HeartbeatArrivals::note(std::string_view channel, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  auto found = latest_.find(std::string(channel));
  if (found != latest_.end()) {
    found->second = std::max(found->second, now);
    return;
  }
  if (latest_.size() >= kMaxNames) latest_.clear();
  latest_.emplace(std::string(channel), now);
}

std::optional<std::uint64_t> HeartbeatArrivals::latest(std::string_view channel) const {
  std::lock_guard lock(mutex_);
  auto found = latest_.find(std::string(channel));
  if (found == latest_.end()) return std::nullopt;
  return found->second;
}

}  // namespace corvane
