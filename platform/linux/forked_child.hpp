#pragma once
// Forking a helper process (the print dialog's child, the clipboard's holder)
// from a process that has signal handlers of its own.

#include <sys/types.h>

namespace corvane::platform::linux_desktop {

// fork(), with the child starting on every signal's default action instead
// of the handlers it would inherit. A handler copied into the child acts for
// the parent: the job's termination handler writes to the job's own pipe
// (which the print child still holds), so a SIGTERM meant for the child
// would end the job without its answer, and a child that closed that pipe
// would neither end nor know where the byte went. Signals stay blocked
// across the fork, so none arrives in the child before its handlers are
// reset; the caller's mask is restored on both sides.
pid_t forkWithDefaultSignals();

}  // namespace corvane::platform::linux_desktop
