#include "tests/x11/agent_session.hpp"

#include <algorithm>

#include "agent/base64.hpp"

#include <turbojpeg.h>

#include <cstdlib>

namespace corvane::testing {

bool near(std::uint32_t a, std::uint32_t b, int tolerance) {
  for (int shift = 0; shift < 24; shift += 8) {
    if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > tolerance) {
      return false;
    }
  }
  return true;
}

std::optional<DecodedFrame> decodeFrame(const nlohmann::json& packet) {
  if (!packet.contains("jpeg") || !packet["jpeg"].is_string()) return std::nullopt;
  auto bytes = base64Decode(packet["jpeg"].get<std::string>());
  if (!bytes) return std::nullopt;
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  std::optional<DecodedFrame> frame;
  if (tjDecompressHeader3(handle, bytes->data(), static_cast<unsigned long>(bytes->size()), &width, &height,
                          &subsampling, &colourspace) == 0) {
    DecodedFrame f;
    f.width = width;
    f.height = height;
    f.rgb.resize(static_cast<std::size_t>(width) * height * 3);
    if (tjDecompress2(handle, bytes->data(), static_cast<unsigned long>(bytes->size()), f.rgb.data(), width, 0,
                      height, TJPF_RGB, 0) == 0) {
      frame = std::move(f);
    }
  }
  tjDestroy(handle);
  return frame;
}

AgentSession::AgentSession(std::vector<std::string> args)
    : process_(CORVANE_BIN_DIR "/CorvaneNative", SpawnOptions{std::move(args), {}}),
      lastHeartbeat_(std::chrono::steady_clock::now()) {}

void AgentSession::send(const nlohmann::json& command) {
  if (command.value("type", "") == "start" && command.contains("channel") && command["channel"].is_string()) {
    const std::string channel = command["channel"];
    if (std::find(channels_.begin(), channels_.end(), channel) == channels_.end()) channels_.push_back(channel);
  }
  process_.writeStdin(command.dump() + "\n");
}

std::optional<nlohmann::json> AgentSession::read(std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::chrono::steady_clock::now() - lastHeartbeat_ > std::chrono::seconds(1)) {
      if (channels_.empty()) send({{"type", "heartbeat"}});
      for (const std::string& channel : channels_) send({{"type", "heartbeat"}, {"channel", channel}});
      lastHeartbeat_ = std::chrono::steady_clock::now();
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = process_.readStdoutLine(std::min(left, std::chrono::milliseconds(500)));
    if (!line) {
      if (process_.waitForExit(std::chrono::milliseconds(0))) return std::nullopt;
      continue;
    }
    auto packet = nlohmann::json::parse(*line, nullptr, false);
    if (packet.is_discarded() || !packet.is_object()) {
      malformed_.push_back(*line);
      continue;
    }
    seen_.push_back(packet);
    return packet;
  }
  return std::nullopt;
}

std::optional<nlohmann::json> AgentSession::next(const std::string& type, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (auto packet = read(deadline)) {
    if (packet->value("type", "") == type) return packet;
  }
  return std::nullopt;
}

std::vector<nlohmann::json> AgentSession::collect(std::chrono::milliseconds duration) {
  std::vector<nlohmann::json> packets;
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (auto packet = read(deadline)) packets.push_back(std::move(*packet));
  return packets;
}

}  // namespace corvane::testing
