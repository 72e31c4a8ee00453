#pragma once
// The tests' Wayland window (client/wayland_test_client.c) as a child of the
// test, and the lines it prints about the input it receives.

#include "tests/support/process.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

class WaylandTestClient {
 public:
  // `options` as the client takes them after the colour ("cursor", "animate:FPS").
  WaylandTestClient(int width, int height, const std::string& rrggbb, const std::vector<std::string>& options = {})
      : process_(CORVANE_BIN_DIR "/wayland_test_client", SpawnOptions{arguments(width, height, rrggbb, options), {}}) {}

  // The next printed line starting with `prefix` (others are kept in
  // `lines()`); none on timeout or when the client ended.
  std::optional<std::string> next(const std::string& prefix,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = process_.readStdoutLine(left);
      if (!line) return std::nullopt;
      lines_.push_back(*line);
      if (line->rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
  }
  const std::vector<std::string>& lines() const { return lines_; }
  ChildProcess& process() { return process_; }

 private:
  static std::vector<std::string> arguments(int width, int height, const std::string& rrggbb,
                                            const std::vector<std::string>& options) {
    std::vector<std::string> all{std::to_string(width), std::to_string(height), rrggbb};
    all.insert(all.end(), options.begin(), options.end());
    return all;
  }

  ChildProcess process_;
  std::vector<std::string> lines_;
};

}  // namespace corvane::testing
