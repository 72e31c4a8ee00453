#pragma once
// Turns the agent's output lines into messages for the page. Frames leave as
// binary WebSocket messages holding the JPEG itself, so the page hands them
// to createImageBitmap without a Base64 pass on its main thread.

#include "host/core/outbox.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace corvane::host {

// Standard Base64 with padding; nothing on any invalid character.
std::optional<std::string> decodeBase64(std::string_view in);

// What an agent line was, as far as the host itself acts on it.
enum class AgentPacket { Frame, Audio, Error, Other };

// The message for one agent line, or nothing for a line the page has no use
// for (or that is not a JSON object); with `packet`, what the line was.
std::optional<OutMessage> fromAgentLine(std::string_view line, AgentPacket* packet = nullptr);

}  // namespace corvane::host
