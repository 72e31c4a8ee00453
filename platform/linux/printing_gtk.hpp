#pragma once
// Printing on a Linux desktop: the document is opened with Poppler and printed
// through GTK's print dialog, both held by a shared module that only the
// printing job loads. The dialog runs in a child of the job, so that the job
// itself never waits on a display server without a bound: it watches the
// server through a probe of its own and ends the child when the server stops
// answering or the dialog does not come up in time.

#include <chrono>
#include <memory>
#include <string>

#include "platform/printing.hpp"

namespace corvane::platform::linux_desktop {

// The display server the dialog opens on, as the job sees it.
class DisplayProbe {
 public:
  virtual ~DisplayProbe() = default;
  // True when the server answers one round trip within `limit` (the wait
  // never takes much longer). False for good once the server is gone.
  virtual bool answers(std::chrono::milliseconds limit) = 0;
  // GDK's name for this display system ("x11").
  virtual const char* gdkBackend() const = 0;
};

struct PrintTimings {
  // One round trip of the probe.
  std::chrono::milliseconds roundTrip{2000};
  // From the start of a run until the dialog is on screen: GTK's own waits
  // (its display connection, the session's services) are not ours to bound,
  // so the job bounds them from outside.
  std::chrono::milliseconds setUp{15000};
  // How often the server is asked whether it still answers while the dialog
  // is up or being made.
  std::chrono::milliseconds pingEvery{1000};
};

// The module's path: beside the executable, at the place the build put it.
std::string printModulePath();

std::unique_ptr<Printing> makeGtkPrinting(std::unique_ptr<DisplayProbe> probe, std::string modulePath,
                                          PrintTimings timings = {});

}  // namespace corvane::platform::linux_desktop
