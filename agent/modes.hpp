#pragma once
// The one-shot jobs of the agent. The entry picks one by its option; each
// prints its result through emitPacket and returns the process exit status
// (0, unless the job's own rules end the process otherwise).

#include <string>

namespace corvane {

int runExclusiveAudioMode();
int runClipboardReadMode();
int runClipboardWriteMode();
int runPrintPdfMode(const std::string& path);
int runPermissionsMode();

}  // namespace corvane
