// Agent mode: builds the desktop services, the channel table, the timers and
// the reader, then runs the main event loop until the process ends.
#include "agent/runloop/agent_mode.hpp"

#include <algorithm>
#include <thread>

#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "agent/capture/context.hpp"
#include "agent/runloop/run_loop.hpp"
#include "agent/termination_signals.hpp"
#include "platform/application.hpp"
#include "platform/clock.hpp"
#include "platform/desktop.hpp"
#include "platform/input_events.hpp"
#include "platform/permissions.hpp"
#include "platform/screen_capture.hpp"

namespace corvane {

int runAgentMode(bool multi) {
  asio::io_context main;
  auto application = platform::makeSystemApplication(main);
  application->setActivationPolicy(platform::ActivationPolicy::accessory);

  auto screenCapture = platform::makeSystemScreenCapture(main);
  auto inputEvents = platform::makeSystemInputEvents(main);
  auto desktop = platform::makeSystemDesktop(main);
  auto permissions = platform::makeSystemPermissions();
  // Frames of different channels encode in parallel; one thread is the
  // least, so a single-core machine still has a worker besides the main loop.
  asio::thread_pool workers(std::max(1u, std::thread::hardware_concurrency()));
  AgentContext context{.main = main,
                       .workers = workers,
                       .clock = platform::systemClock(),
                       .screenCapture = *screenCapture,
                       .inputEvents = *inputEvents,
                       .desktop = *desktop,
                       .permissions = *permissions,
                       .application = *application};

  RunLoop loop(multi, context, endProcess);
  loop.watchScreenChanges();
  loop.startHeartbeatCheck();
  loop.startCursorPoll();
  loop.watchTerminationSignals(terminationFd());
  // Blocked on standard input for the life of the process; it is never
  // joined, since the process ends without waiting for it.
  loop.startReader(fileDescriptorSource(STDIN_FILENO)).detach();

  application->run();
  // The loop ends only when the application terminates.
  loop.endOfRun();
  endProcess(0);
}

}  // namespace corvane
