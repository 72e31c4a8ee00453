// Test-only: the agent on the X desktop, built exactly as the product builds
// it, except that its escape tap always installs and never sees an event.
// It lets the privacy mode be driven over pipes, as the host drives it, on a
// server where the backend's own tap is not wanted in the test: what is
// tested is the overlays, the picture beneath them and the channel's end, not
// the tap.

#include <csignal>
#include <cstring>
#include <thread>

#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "agent/capture/context.hpp"
#include "agent/runloop/command_reader.hpp"
#include "agent/runloop/run_loop.hpp"
#include "platform/application.hpp"
#include "platform/desktop.hpp"
#include "platform/input_events.hpp"
#include "platform/permissions.hpp"
#include "platform/screen_capture.hpp"

namespace {

using namespace corvane;

class SilentTap final : public platform::EventTap {
 public:
  void enable(bool) override {}
  void invalidate() override {}
};

class SilentSource final : public platform::RunLoopSource {
 public:
  void removeFromMainLoop() override {}
};

// The backend's input, with a tap that is granted and idle.
class AcceptingTap final : public platform::InputEvents {
 public:
  explicit AcceptingTap(std::unique_ptr<platform::InputEvents> real) : real_(std::move(real)) {}
  std::optional<platform::InputEvent> createKeyboardEvent(std::uint16_t code, bool down) override {
    return real_->createKeyboardEvent(code, down);
  }
  std::optional<platform::InputEvent> createMouseEvent(platform::EventType type, platform::Point at,
                                                       platform::MouseButton button) override {
    return real_->createMouseEvent(type, at, button);
  }
  std::optional<platform::InputEvent> createScrollWheelEvent(platform::ScrollUnits units, std::int32_t wheel) override {
    return real_->createScrollWheelEvent(units, wheel);
  }
  void post(const platform::InputEvent& event) override { real_->post(event); }
  std::unique_ptr<platform::EventTap> createEventTap(std::uint64_t, platform::TapCallback) override {
    return std::make_unique<SilentTap>();
  }
  std::unique_ptr<platform::RunLoopSource> addToMainLoop(platform::EventTap&) override {
    return std::make_unique<SilentSource>();
  }

 private:
  std::unique_ptr<platform::InputEvents> real_;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const bool multi = argc > 1 && std::strcmp(argv[1], "--multi-capture") == 0;
  asio::io_context main;
  auto application = platform::makeSystemApplication(main);
  application->setActivationPolicy(platform::ActivationPolicy::accessory);
  auto screenCapture = platform::makeSystemScreenCapture(main);
  AcceptingTap inputEvents(platform::makeSystemInputEvents(main));
  auto desktop = platform::makeSystemDesktop(main);
  auto permissions = platform::makeSystemPermissions();
  asio::thread_pool workers(2);
  AgentContext context{.main = main,
                       .workers = workers,
                       .clock = platform::systemClock(),
                       .screenCapture = *screenCapture,
                       .inputEvents = inputEvents,
                       .desktop = *desktop,
                       .permissions = *permissions,
                       .application = *application};
  RunLoop loop(multi, context, endProcess);
  loop.watchScreenChanges();
  loop.startHeartbeatCheck();
  loop.startCursorPoll();
  loop.startReader(fileDescriptorSource(STDIN_FILENO)).detach();
  application->run();
  endProcess(0);
}
