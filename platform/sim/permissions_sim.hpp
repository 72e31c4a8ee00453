#pragma once
#include <atomic>

#include "platform/permissions.hpp"

namespace corvane::platform::sim {

// Both switches can be flipped from a test at any moment, from any thread.
class SimPermissions final : public Permissions {
 public:
  bool screenRecordingAllowed() override { return screenRecording.load(); }
  bool accessibilityTrusted(bool prompt) override {
    (prompt ? promptedChecks : silentChecks).fetch_add(1);
    return accessibility.load();
  }

  std::atomic<bool> screenRecording{true};
  std::atomic<bool> accessibility{true};
  // How often trust was asked for with and without a prompt.
  std::atomic<int> promptedChecks{0};
  std::atomic<int> silentChecks{0};
};

}  // namespace corvane::platform::sim
