#include "host/core/viewer_message.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace corvane::host {
namespace {

using nlohmann::json;

bool isKeyCode(const std::string& s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::optional<double> fraction(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  if (!std::isfinite(v) || v < 0 || v > 1) return std::nullopt;
  return v;
}

std::optional<long long> integer(const json& j, const char* key, long long lo, long long hi) {
  auto it = j.find(key);
  if (it == j.end() || !(it->is_number_integer() || it->is_number_unsigned())) return std::nullopt;
  if (it->is_number_unsigned() && it->get<unsigned long long>() > static_cast<unsigned long long>(hi))
    return std::nullopt;
  long long v = it->get<long long>();
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

std::optional<std::string> string(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string line(const json& j) { return j.dump() + "\n"; }

}  // namespace

std::optional<ViewerAction> parseViewerMessage(std::string_view text) {
  if (text.size() > kMaxViewerMessage) return std::nullopt;
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto type = string(j, "type");
  if (!type) return std::nullopt;
  using K = ViewerAction::Kind;

  if (*type == "heartbeat") return ViewerAction{K::Heartbeat, {}};
  if (*type == "key") {
    auto code = string(j, "code");
    auto action = string(j, "action");
    if (!code || !isKeyCode(*code) || !action || (*action != "down" && *action != "up")) return std::nullopt;
    return ViewerAction{K::Input, line({{"type", "key"}, {"code", *code}, {"action", *action}})};
  }
  if (*type == "pointer") {
    auto x = fraction(j, "x");
    auto y = fraction(j, "y");
    auto button = integer(j, "button", 0, 2);
    auto action = string(j, "action");
    if (!x || !y || !button || !action || (*action != "move" && *action != "down" && *action != "up"))
      return std::nullopt;
    return ViewerAction{K::Input,
                        line({{"type", "pointer"}, {"x", *x}, {"y", *y}, {"button", *button}, {"action", *action}})};
  }
  if (*type == "wheel") {
    auto delta = integer(j, "delta", -1200, 1200);
    if (!delta) return std::nullopt;
    return ViewerAction{K::Input, line({{"type", "wheel"}, {"delta", *delta}})};
  }
  if (*type == "advanced") {
    auto action = string(j, "action");
    auto it = j.find("enabled");
    if (!action || (*action != "privacy" && *action != "inputBlock") || it == j.end() || !it->is_boolean())
      return std::nullopt;
    auto id = string(j, "id").value_or("");
    if (id.size() > 64) return std::nullopt;
    return ViewerAction{
        K::Advanced,
        line({{"type", "advanced"}, {"id", id}, {"action", *action}, {"enabled", it->get<bool>()}})};
  }
  if (*type == "monitor") {
    auto index = integer(j, "index", 0, 63);
    if (!index) return std::nullopt;
    return ViewerAction{K::Monitor, line({{"type", "monitor"}, {"index", *index}})};
  }
  if (*type == "quality") {
    auto q = string(j, "quality");
    if (!q || (*q != "quality" && *q != "balanced" && *q != "performance")) return std::nullopt;
    return ViewerAction{K::Quality, line({{"type", "quality"}, {"quality", *q}}), *q};
  }
  if (*type == "cursorMode") {
    auto mode = string(j, "mode");
    if (!mode || (*mode != "show" && *mode != "hide" && *mode != "movement")) return std::nullopt;
    return ViewerAction{K::Cursor, line({{"type", "cursorMode"}, {"mode", *mode}})};
  }
  return std::nullopt;
}

}  // namespace corvane::host
