#include "agent/safety/advanced_commands.hpp"

#include "agent/capture/capture.hpp"
#include "agent/input/members.hpp"

namespace corvane {

void advancedReconcile(Capture& channel, const Packet& command) {
  if (boolMember(command, "privacy") != true) channel.closePrivacyWindows();
  if (boolMember(command, "input") != true) (void)channel.setBlockLocalInput(false);
  if (!channel.blockLocalInput && channel.privacyWindows.empty()) channel.clearAdvanced();
}

void advancedReset(Capture& channel) { channel.clearAdvanced(); }

}  // namespace corvane
