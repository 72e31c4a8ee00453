#pragma once
// One run of the print dialog in a child process, watched from the job with
// bounded waits. The toolkit's own connection to the display server blocks
// without a bound when the server stops answering; in a child that can be
// ended, such a wait costs the job nothing but the child.

#include "platform/linux/print_module.hpp"
#include "platform/linux/printing_gtk.hpp"

namespace corvane::platform::linux_desktop {

struct PrintChildRequest {
  const CorvanePrintModule* module;
  void* document;
  CorvanePrintRequest request;  // `shown` and `context` are set by the run
};

// Forks, runs the module's print operation in the child and waits for it:
// `failed` when the dialog is not on screen within `timings.setUp`, when the
// probe finds the server silent (or gone) at any time, or when the child ends
// without an answer. The child is always ended and reaped before this returns.
PrintResult runPrintChild(const PrintChildRequest& request, DisplayProbe& probe, const PrintTimings& timings);

}  // namespace corvane::platform::linux_desktop
