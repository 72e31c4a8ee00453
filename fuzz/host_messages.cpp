// Arbitrary lines through what the reference host reads from outside: each
// line as a browser's message and as an agent's output line. Besides not
// crashing or throwing, a browser's message becomes either nothing or one
// agent command of a known type with only its own members (never a channel,
// never a second line), and the lines written for a choice of display or
// quality are whole JSON lines with a start first only after an error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/core/agent_packet.hpp"
#include "host/core/picture_keeper.hpp"
#include "host/core/viewer_message.hpp"

namespace {

using corvane::host::ViewerAction;
using nlohmann::json;

void check(bool ok) {
  if (!ok) std::abort();
}

// The members each command the host writes may have.
const std::set<std::string>& membersOf(const std::string& type) {
  static const std::set<std::string> none;
  static const std::set<std::string> key{"type", "code", "action"}, pointer{"type", "x", "y", "button", "action"},
      wheel{"type", "delta"}, advanced{"type", "id", "action", "enabled"}, monitor{"type", "index"},
      quality{"type", "quality"}, cursor{"type", "mode"};
  if (type == "key") return key;
  if (type == "pointer") return pointer;
  if (type == "wheel") return wheel;
  if (type == "advanced") return advanced;
  if (type == "monitor") return monitor;
  if (type == "quality") return quality;
  if (type == "cursorMode") return cursor;
  return none;
}

// One command line: a JSON object of a known type and only its members.
json checkedCommand(std::string_view line) {
  check(!line.empty() && line.back() == '\n');
  line.remove_suffix(1);
  check(line.find('\n') == std::string_view::npos);
  json j = json::parse(line, nullptr, false);
  check(j.is_object() && j.contains("type") && j["type"].is_string());
  const auto& allowed = membersOf(j["type"].get<std::string>());
  check(!allowed.empty());
  for (const auto& [name, value] : j.items()) check(allowed.count(name) == 1);
  return j;
}

void viewerMessage(std::string_view text, corvane::host::PictureKeeper& keeper, bool& lost) {
  auto action = corvane::host::parseViewerMessage(text);
  if (!action) return;
  check(text.size() <= corvane::host::kMaxViewerMessage);
  if (action->kind == ViewerAction::Kind::Heartbeat) {
    check(action->agentLine.empty());
    return;
  }
  const json command = checkedCommand(action->agentLine);
  if (action->kind != ViewerAction::Kind::Monitor && action->kind != ViewerAction::Kind::Quality) return;
  const std::string lines = keeper.linesFor(*action, text.size() % 2 == 0);
  check(keeper.lost() == lost);
  if (!lost) {
    check(lines == action->agentLine);
    return;
  }
  const std::size_t first = lines.find('\n');
  check(first != std::string::npos);
  json start = json::parse(std::string_view(lines).substr(0, first), nullptr, false);
  check(start.is_object() && start["type"] == "start" && start.size() == 4);
  check(std::string_view(lines).substr(first + 1) == action->agentLine);
}

void agentLine(std::string_view line, bool& lost, corvane::host::PictureKeeper& keeper) {
  corvane::host::AgentPacket packet = corvane::host::AgentPacket::Other;
  auto message = corvane::host::fromAgentLine(line, &packet);
  if (!message) return;
  using Kind = corvane::host::OutMessage::Kind;
  check((message->kind == Kind::Frame) == (packet == corvane::host::AgentPacket::Frame));
  check(message->binary == (message->kind == Kind::Frame));
  if (!message->binary) check(message->payload == line);
  if (packet == corvane::host::AgentPacket::Frame) {
    keeper.sawFrame();
    lost = false;
  } else if (packet == corvane::host::AgentPacket::Error) {
    keeper.sawError();
    lost = true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  corvane::host::PictureKeeper keeper(size % 3 == 0, "balanced");
  bool lost = false;
  while (!input.empty()) {
    const std::size_t lf = input.find('\n');
    const std::string_view line = input.substr(0, lf);
    viewerMessage(line, keeper, lost);
    agentLine(line, lost, keeper);
    // Base64 on its own: what decodes has the length its padding says.
    if (auto bytes = corvane::host::decodeBase64(line)) {
      std::size_t pad = 0;
      if (!line.empty() && line.back() == '=') pad = line.size() >= 2 && line[line.size() - 2] == '=' ? 2 : 1;
      check(line.size() % 4 == 0 && bytes->size() == line.size() / 4 * 3 - pad);
    }
    if (lf == std::string_view::npos) break;
    input.remove_prefix(lf + 1);
  }
  return 0;
}
