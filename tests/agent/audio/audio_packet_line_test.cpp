#include "agent/audio/audio_packet.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/base64.hpp"
#include "agent/protocol.hpp"

namespace corvane {
namespace {

std::string viaJsonWriter(const std::optional<std::string>& channel, const std::vector<std::uint8_t>& pcm,
                          std::int64_t rate, std::int64_t channels) {
  Packet packet = {{"type", "audio"}, {"pcm", base64Encode(pcm)}, {"sampleRate", rate}, {"channels", channels}};
  if (channel) packet["channel"] = *channel;
  std::string line;
  EXPECT_TRUE(serialisePacket(packet, line));
  return line;
}

TEST(AudioPacketLine, IsTheLineTheJsonWriterWouldWrite) {
  std::vector<std::uint8_t> pcm(3840);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::uint8_t>(i * 7);
  const std::optional<std::string> names[] = {std::nullopt, "3F2504E0-4F89-11D3-9A0C-0305E82C3301",
                                              "quote\" back\\slash \x01 é"};
  for (const auto& name : names) {
    std::string line = "stale";
    ASSERT_TRUE(audioPacketLine(name, pcm, 48000, 2, line));
    EXPECT_EQ(line, viaJsonWriter(name, pcm, 48000, 2)) << name.value_or("(none)");
  }
  std::string mono;
  ASSERT_TRUE(audioPacketLine(std::nullopt, std::vector<std::uint8_t>(4), 44100, 1, mono));
  EXPECT_EQ(mono, "{\"channels\":1,\"pcm\":\"AAAAAA==\",\"sampleRate\":44100,\"type\":\"audio\"}\n");
}

TEST(AudioPacketLine, WritesNothingForAChannelNameThatIsNotUtf8) {
  std::string line = "stale";
  EXPECT_FALSE(audioPacketLine(std::string("\xff\xfe"), std::vector<std::uint8_t>(8), 48000, 2, line));
  EXPECT_TRUE(line.empty());
}

}  // namespace
}  // namespace corvane
