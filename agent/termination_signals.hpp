#pragma once
// SIGTERM, SIGINT and SIGHUP end every mode the way the end of input does,
// so a host or a service manager that stops the agent leaves the desktop as
// the agent found it (advanced modes off, held input released, the output
// device given back) and sees status 0.
//
// The handler does the one thing that is safe there: it writes a byte to a
// pipe. The pipe's read end stays readable from then on, so every loop that
// waits for input (the main loop, the one-shot jobs' line readers) also
// waits on it and ends as at the end of input.

namespace corvane {

// Installs the handlers (once; later calls change nothing). Main thread, at
// the start of the process.
void installTerminationSignals();

// The read end of the pipe; -1 before installTerminationSignals(). Never
// read from: readable means "asked to end".
int terminationFd();

// True once one of the signals has arrived.
bool terminationRequested();

}  // namespace corvane
