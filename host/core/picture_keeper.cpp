#include "host/core/picture_keeper.hpp"

#include <nlohmann/json.hpp>

namespace corvane::host {

void PictureKeeper::chose(const ViewerAction& action) {
  if (action.kind != ViewerAction::Kind::Quality) return;
  // The line was built from checked fields.
  auto j = nlohmann::json::parse(action.agentLine, nullptr, false);
  if (j.is_object() && j.contains("quality") && j["quality"].is_string()) quality_ = j["quality"].get<std::string>();
}

std::string PictureKeeper::linesFor(const ViewerAction& action, bool audio) {
  chose(action);
  if (!lost_) return action.agentLine;
  nlohmann::json start{{"type", "start"}, {"control", control_}, {"audio", audio}, {"quality", quality_}};
  return start.dump() + "\n" + action.agentLine;
}

}  // namespace corvane::host
