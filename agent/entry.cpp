#include "agent/entry.hpp"

#include <algorithm>
#include <csignal>
#include <thread>

#include "agent/modes.hpp"
#include "agent/bounded_line_reader.hpp"
#include "agent/protocol.hpp"
#include "agent/termination_signals.hpp"
#include "agent/runloop/agent_mode.hpp"

namespace corvane {
namespace {

bool contains(const std::vector<std::string>& arguments, const char* option) {
  return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
}

ModeChoice choose(Mode mode, std::string pdfPath = {}, bool multi = false) {
  ModeChoice choice;
  choice.mode = mode;
  choice.pdfPath = std::move(pdfPath);
  choice.multi = multi;
  return choice;
}

int runOneShotMode(const ModeChoice& choice) {
  switch (choice.mode) {
    case Mode::exclusiveAudio:
      return runExclusiveAudioMode();
    case Mode::clipboardRead:
      return runClipboardReadMode();
    case Mode::clipboardWrite:
      return runClipboardWriteMode();
    case Mode::printPdf:
      return runPrintPdfMode(choice.pdfPath);
    case Mode::permissions:
      return runPermissionsMode();
    case Mode::agent:
      break;
  }
  return 0;
}

}  // namespace

ModeChoice chooseMode(const std::vector<std::string>& arguments) {
  if (contains(arguments, "--exclusive-audio")) return choose(Mode::exclusiveAudio);
  if (contains(arguments, "--clipboard-files-read")) return choose(Mode::clipboardRead);
  if (contains(arguments, "--clipboard-files-write")) return choose(Mode::clipboardWrite);
  // Only the exact form "program --print-pdf PATH"; PATH is taken as it is,
  // even when it looks like an option.
  if (arguments.size() == 3 && arguments[1] == "--print-pdf") return choose(Mode::printPdf, arguments[2]);
  if (contains(arguments, "--permissions")) return choose(Mode::permissions);
  return choose(Mode::agent, {}, contains(arguments, "--multi-capture"));
}

int CorvaneNativeMain::main(int argc, char** argv) {
  // A host that has closed its end of standard output must show up as a
  // failed write, which the output path already tolerates, and not as a
  // signal that kills the process: in agent mode in the middle of a teardown,
  // in the one-shot modes with a non-zero status, and in exclusive audio with
  // the output device still held.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread exists, so that none can take a signal while the
  // handlers are not yet in place.
  installTerminationSignals();
  std::vector<std::string> arguments;
  for (int i = 0; i < argc && argv && argv[i]; ++i) arguments.emplace_back(argv[i]);
  const ModeChoice choice = chooseMode(arguments);
  if (choice.mode == Mode::agent) return runAgentMode(choice.multi);  // ends the process itself
  if (choice.mode != Mode::exclusiveAudio && choice.mode != Mode::clipboardWrite) {
    // These jobs read no input, so nothing of theirs waits on the signal
    // pipe: a stop request ends them here, the line in progress finished.
    std::thread([] {
      if (!waitForInput(terminationFd())) return;
      finishOutputAndExit(0, kOneShotExitQueuedBudget);
    }).detach();
  }
  const int status = runOneShotMode(choice);
  // The result line leaves through the output queue; the process must not
  // end before it has been written. It ends the way agent mode does, without
  // running the libraries' exit handlers: a helper still connecting to a
  // stopped X server (it is left to its own thread, since such a server never
  // answers) would be reading libXau's file name while exit() frees it.
  finishOutputAndExit(status, kOneShotExitQueuedBudget);
}

}  // namespace corvane
