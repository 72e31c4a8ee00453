// Until the one-shot jobs are built, each answers as it answers a failure.
#include "agent/modes.hpp"
#include "agent/protocol.hpp"

namespace corvane {

int runClipboardReadMode() {
  emitPacket({{"ok", false}});
  return 0;
}
int runClipboardWriteMode() {
  emitPacket({{"ok", false}});
  return 0;
}
int runPrintPdfMode(const std::string&) {
  emitPacket({{"ok", false}});
  return 0;
}
int runPermissionsMode() {
  emitPacket({{"ok", false}});
  return 0;
}

}  // namespace corvane
