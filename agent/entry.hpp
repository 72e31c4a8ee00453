#pragma once
// The agent's entry: picks one of the six modes from the command line and runs
// it.

#include <string>
#include <vector>

namespace corvane {

enum class Mode { exclusiveAudio, clipboardRead, clipboardWrite, printPdf, permissions, agent };

struct ModeChoice {
  Mode mode = Mode::agent;
  std::string pdfPath;  // print mode only
  bool multi = false;   // agent mode only: serve several named channels
};

// Tests the options in their fixed order; the first that matches decides.
// `arguments` is the whole argument list, element 0 being the program path.
ModeChoice chooseMode(const std::vector<std::string>& arguments);

struct CorvaneNativeMain {
  // Runs the mode the command line selects and returns the exit status.
  static int main(int argc, char** argv);
};

}  // namespace corvane
