#include "platform/sim/pasteboard_sim.hpp"

namespace corvane::platform {

std::unique_ptr<Pasteboard> makeSystemPasteboard() { return std::make_unique<sim::SimPasteboard>(); }

}  // namespace corvane::platform

namespace corvane::platform::sim {

std::int64_t SimPasteboard::changeCount() { return changeCount_; }

std::optional<std::vector<std::string>> SimPasteboard::readFileUrls() {
  if (readAnswer != ReadAnswer::contents) return std::nullopt;
  std::vector<std::string> paths;
  for (const auto& item : items_) {
    if (item.kind == PasteboardItem::Kind::fileUrl) paths.push_back(item.value);
  }
  return paths;
}

void SimPasteboard::clearContents() {
  changes.push_back("clear");
  items_.clear();
  ++changeCount_;
}

bool SimPasteboard::writeFileUrls(const std::vector<std::string>& paths) {
  changes.push_back("write " + std::to_string(paths.size()));
  if (refuseWrites) return false;
  for (const auto& path : paths) items_.push_back(fileItem(path));
  return true;
}

void SimPasteboard::copy(std::vector<PasteboardItem> items) {
  items_ = std::move(items);
  ++changeCount_;
}

}  // namespace corvane::platform::sim
