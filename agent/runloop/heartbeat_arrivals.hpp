#pragma once
// When each channel's latest heartbeat was read from the input. Commands are
// applied one by one on the main loop, so a heartbeat sent after a burst of
// input waits there until the whole burst has been applied, which can take
// seconds on a busy machine. The host that sent it is alive all the same: the
// heartbeat check counts a heartbeat from its arrival, not from the moment
// the dispatcher reached it.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane {

class HeartbeatArrivals {
 public:
  // More names than channels can exist only when a host sends heartbeats to
  // channels it never started; they are forgotten rather than kept.
  static constexpr std::size_t kMaxNames = 64;

  // The reader thread, for a heartbeat line of `channel` read at `now`.
  void note(std::string_view channel, std::uint64_t now);
  // The main loop: the time the latest heartbeat of `channel` was read.
  std::optional<std::uint64_t> latest(std::string_view channel) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> latest_;
};

}  // namespace corvane
