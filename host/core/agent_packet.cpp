#include "host/core/agent_packet.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace corvane::host {

std::optional<std::string> decodeBase64(std::string_view in) {
  static const std::array<signed char, 256> table = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(a[i])] = static_cast<signed char>(i);
    return t;
  }();
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;  // data after padding
      v[k] = table[static_cast<unsigned char>(c)];
      if (v[k] < 0) return std::nullopt;
    }
    unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

namespace {

// A frame line holds one long Base64 string and a type; finding the string
// by its key spares a parse of a megabyte. Only a line of exactly that form
// takes this path; anything else is parsed in full.
std::optional<std::string_view> quickFrame(std::string_view line) {
  if (line.find("\"type\":\"frame\"") == std::string_view::npos) return std::nullopt;
  static constexpr std::string_view key = "\"jpeg\":\"";
  std::size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t start = at + key.size();
  std::size_t end = line.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view b64 = line.substr(start, end - start);
  if (b64.find('\\') != std::string_view::npos) return std::nullopt;
  return b64;
}

}  // namespace

std::optional<OutMessage> fromAgentLine(std::string_view line) {
  if (auto b64 = quickFrame(line)) {
    auto jpeg = decodeBase64(*b64);
    if (!jpeg) return std::nullopt;
    return OutMessage{OutMessage::Kind::Frame, true, std::move(*jpeg)};
  }
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto t = j.find("type");
  if (t == j.end() || !t->is_string()) return std::nullopt;
  const auto& type = t->get_ref<const std::string&>();
  if (type == "frame") {
    auto data = j.find("jpeg");
    if (data == j.end() || !data->is_string()) return std::nullopt;
    auto jpeg = decodeBase64(data->get_ref<const std::string&>());
    if (!jpeg) return std::nullopt;
    return OutMessage{OutMessage::Kind::Frame, true, std::move(*jpeg)};
  }
  if (type == "audio") return OutMessage{OutMessage::Kind::Audio, false, std::string(line)};
  // Everything else the page shows or uses: monitors, cursor, windowFocus,
  // advancedResult, error, warning.
  return OutMessage{OutMessage::Kind::Other, false, std::string(line)};
}

}  // namespace corvane::host
