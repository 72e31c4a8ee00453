#pragma once
// The real agent binary over pipes, against the test's X server, as the host
// drives it: commands in, packets out, a heartbeat kept up while waiting (for
// each channel started, with several channels: the agent drops a heartbeat
// that names none there).

#include "tests/support/process.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

struct DecodedFrame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  std::uint32_t rgbAt(int x, int y) const {
    const std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  }
};

// True when each channel of the two colours is within `tolerance` (JPEG).
bool near(std::uint32_t a, std::uint32_t b, int tolerance = 40);

std::optional<DecodedFrame> decodeFrame(const nlohmann::json& packet);

class AgentSession {
 public:
  // The agent with these options (none: single capture).
  explicit AgentSession(std::vector<std::string> args = {});
  ChildProcess& process() { return process_; }

  void send(const nlohmann::json& command);
  // The next packet of `type` (others are kept in `seen`); none on timeout
  // or when the agent's output ends.
  std::optional<nlohmann::json> next(const std::string& type,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Every packet that arrives within `duration`.
  std::vector<nlohmann::json> collect(std::chrono::milliseconds duration);
  const std::vector<nlohmann::json>& seen() const { return seen_; }
  // Lines read so far that were not one JSON object each.
  const std::vector<std::string>& malformed() const { return malformed_; }

 private:
  std::optional<nlohmann::json> read(std::chrono::steady_clock::time_point deadline);

  ChildProcess process_;
  std::vector<nlohmann::json> seen_;
  std::vector<std::string> malformed_;
  std::chrono::steady_clock::time_point lastHeartbeat_;
  std::vector<std::string> channels_;
};

}  // namespace corvane::testing
