#include "host/core/agent_packet.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>

namespace corvane::host {

namespace {

// One table per place in a group of four characters, each value already
// shifted to its place, so a group is four loads and three ORs. Any
// character outside the alphabet (the pad included) sets the top bit.
struct Base64Tables {
  std::array<std::array<std::uint32_t, 256>, 4> place{};
  Base64Tables() {
    constexpr std::uint32_t kBad = 0x80000000u;
    for (auto& t : place) t.fill(kBad);
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint32_t i = 0; i < 64; ++i) {
      const auto c = static_cast<unsigned char>(a[i]);
      place[0][c] = i << 18;
      place[1][c] = i << 12;
      place[2][c] = i << 6;
      place[3][c] = i;
    }
  }
};

constexpr std::uint32_t kBadCharacter = 0x80000000u;

}  // namespace

std::optional<std::string> decodeBase64(std::string_view in) {
  // A busy frame is megabytes of this per frame: the groups before the last
  // (which alone may hold padding) take the table path without a branch per
  // character.
  static const Base64Tables tables;
  const auto& t = tables.place;
  if (in.size() % 4 != 0) return std::nullopt;
  if (in.empty()) return std::string();
  std::string out(in.size() / 4 * 3, '\0');
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const std::size_t groups = in.size() / 4 - 1;
  for (std::size_t g = 0; g < groups; ++g, p += 4, o += 3) {
    const std::uint32_t n = t[0][p[0]] | t[1][p[1]] | t[2][p[2]] | t[3][p[3]];
    if (n & kBadCharacter) return std::nullopt;
    o[0] = static_cast<unsigned char>(n >> 16);
    o[1] = static_cast<unsigned char>(n >> 8);
    o[2] = static_cast<unsigned char>(n);
  }
  // The last group: "xx==", "xxx=" or four characters.
  int pad = 0;
  if (p[3] == '=') pad = p[2] == '=' ? 2 : 1;
  std::uint32_t n = t[0][p[0]] | t[1][p[1]];
  if (pad < 2) n |= t[2][p[2]];
  if (pad < 1) n |= t[3][p[3]];
  if (n & kBadCharacter) return std::nullopt;
  o[0] = static_cast<unsigned char>(n >> 16);
  if (pad < 2) o[1] = static_cast<unsigned char>(n >> 8);
  if (pad < 1) o[2] = static_cast<unsigned char>(n);
  out.resize(out.size() - static_cast<std::size_t>(pad));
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

std::optional<OutMessage> fromAgentLine(std::string_view line, AgentPacket* packet) {
  AgentPacket ignored;
  AgentPacket& was = packet ? *packet : ignored;
  if (auto b64 = quickFrame(line)) {
    auto jpeg = decodeBase64(*b64);
    if (!jpeg) return std::nullopt;
    was = AgentPacket::Frame;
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
    was = AgentPacket::Frame;
    return OutMessage{OutMessage::Kind::Frame, true, std::move(*jpeg)};
  }
  if (type == "audio") {
    was = AgentPacket::Audio;
    return OutMessage{OutMessage::Kind::Audio, false, std::string(line)};
  }
  // Everything else the page shows or uses: monitors, cursor, windowFocus,
  // advancedResult, error, warning.
  was = type == "error" ? AgentPacket::Error : AgentPacket::Other;
  return OutMessage{OutMessage::Kind::Other, false, std::string(line)};
}

}  // namespace corvane::host
