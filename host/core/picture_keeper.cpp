#include "host/core/picture_keeper.hpp"

#include <nlohmann/json.hpp>

namespace corvane::host {

void PictureKeeper::chose(const ViewerAction& action) {
  if (action.kind == ViewerAction::Kind::Quality) quality_ = action.quality;
}

std::string PictureKeeper::startLine(bool audio) const {
  return nlohmann::json{{"type", "start"}, {"control", control_}, {"audio", audio}, {"quality", quality_}}.dump() + "\n";
}

std::string PictureKeeper::linesFor(const ViewerAction& action, bool audio) {
  chose(action);
  if (!lost_) return action.agentLine;
  return startLine(audio) + action.agentLine;
}

}  // namespace corvane::host
