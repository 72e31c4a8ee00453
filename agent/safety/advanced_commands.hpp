#pragma once
// The dispatcher's "advancedReconcile" and "advancedReset" commands.

#include "agent/protocol.hpp"

namespace corvane {

class Capture;

// Ends each mode the host no longer lists: privacy unless "privacy" is true,
// input blocking unless "input" is true (only the boolean true counts). When
// both modes are then off, the tap goes too. Main loop.
void advancedReconcile(Capture& channel, const Packet& command);

// Ends both modes and removes the tap. Main loop.
void advancedReset(Capture& channel);

}  // namespace corvane
