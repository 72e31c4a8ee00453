#pragma once
// Captures the lines the code under test writes through the output path.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/protocol.hpp"

namespace corvane::testing {

class OutputCapture {
 public:
  OutputCapture() {
    setOutputSinkForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> hold(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~OutputCapture() { setOutputSinkForTesting({}); }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Whole lines, each with its line feed.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }
  // Each line parsed back; a line that is not JSON fails the test.
  std::vector<nlohmann::json> objects() const {
    std::vector<nlohmann::json> parsed;
    for (const auto& line : lines()) parsed.push_back(nlohmann::json::parse(line));
    return parsed;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace corvane::testing
