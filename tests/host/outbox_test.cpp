// Back-pressure towards one browser: frames keep only the newest, sound is
// dropped while too much is unsent, and a browser that reads nothing at all
// is found stuck instead of making the host grow.

#include "host/core/agent_packet.hpp"
#include "host/core/outbox.hpp"

#include <gtest/gtest.h>

namespace corvane::host {
namespace {

using Kind = OutMessage::Kind;

OutMessage frame(std::string id) { return {Kind::Frame, true, std::move(id)}; }
OutMessage other(std::string s) { return {Kind::Other, false, std::move(s)}; }

TEST(HostOutbox, ASlowBrowserGetsTheNewestFrameAndDropsTheRest) {
  Outbox box;
  ASSERT_TRUE(box.push(frame("f1")));
  auto first = box.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, "f1");
  // While f1 is on the wire, frames pile up: only the newest waits.
  for (int i = 2; i <= 10; ++i) ASSERT_TRUE(box.push(frame("f" + std::to_string(i))));
  EXPECT_FALSE(box.next()) << "a second frame must not go out before the first is written";
  EXPECT_EQ(box.droppedFrames(), 8u);
  box.written(Kind::Frame, 2);
  auto second = box.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload, "f10");
  box.written(Kind::Frame, 3);
  EXPECT_TRUE(box.idle());
}

TEST(HostOutbox, ReportsAreNeverDroppedAndPassAWaitingFrame) {
  Outbox box;
  box.push(frame("f1"));
  auto f1 = box.next();
  box.push(frame("f2"));
  box.push(other("cursor"));
  box.push(other("error"));
  auto a = box.next();
  auto b = box.next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->payload, "cursor");
  EXPECT_EQ(b->payload, "error");
  EXPECT_FALSE(box.next());
  box.written(Kind::Frame, 2);
  EXPECT_EQ(box.next()->payload, "f2");
}

TEST(HostOutbox, SoundIsDroppedWhileTooMuchIsUnsent) {
  Outbox box(Outbox::Limits{100, 1000});
  for (int i = 0; i < 10; ++i) box.push({Kind::Audio, false, std::string(30, 'a')});
  EXPECT_EQ(box.unsentBytes(), 120u);  // four fit below the mark, then none
  EXPECT_EQ(box.droppedAudio(), 6u);
  while (auto m = box.next()) box.written(m->kind, m->payload.size());
  EXPECT_TRUE(box.push({Kind::Audio, false, std::string(30, 'a')}));
  EXPECT_EQ(box.droppedAudio(), 6u) << "once the browser has caught up, sound flows again";
}

TEST(HostOutbox, ABrowserThatReadsNothingIsStuck) {
  Outbox box(Outbox::Limits{100, 1000});
  int pushed = 0;
  while (box.push(other(std::string(100, 'x'))) && pushed < 100) ++pushed;
  EXPECT_EQ(pushed, 10);
  EXPECT_LE(box.unsentBytes(), 1000u);
}

TEST(HostOutbox, APingFloodKeepsOnlyTheNewestAnswerWaiting) {
  Outbox box(Outbox::Limits{100, 1000});
  ASSERT_TRUE(box.push({Kind::Pong, false, "p0"}));
  auto first = box.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, Kind::Pong);
  // A browser that pings and reads nothing: far more pongs than the stuck
  // bound would hold, yet it is not stuck and only one more waits.
  for (int i = 1; i <= 10000; ++i) ASSERT_TRUE(box.push({Kind::Pong, false, "p" + std::to_string(i)}));
  EXPECT_EQ(box.droppedPongs(), 9999u);
  EXPECT_LE(box.unsentBytes(), 10u);
  ASSERT_TRUE(box.push(other("cursor")));
  EXPECT_EQ(box.next()->payload, "cursor") << "a report does not wait for the pong on the wire";
  EXPECT_FALSE(box.next());
  box.written(Kind::Pong, 2);
  auto second = box.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload, "p10000");
  box.written(Kind::Other, 6);
  box.written(Kind::Pong, 6);
  EXPECT_TRUE(box.idle());
}

TEST(HostAgentPacket, FramesBecomeBinaryJpegAndReportsPassAsText) {
  // "/9j/4AAQ" is the start of a JFIF file.
  auto f = fromAgentLine(R"({"type":"frame","jpeg":"/9j/4AAQ"})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, Kind::Frame);
  EXPECT_TRUE(f->binary);
  EXPECT_EQ(f->payload, std::string("\xff\xd8\xff\xe0\x00\x10", 6));
  // Member order is not fixed, and an escaped slash is still a frame.
  auto g = fromAgentLine(R"({"jpeg":"\/9j\/4AAQ","type":"frame"})");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->payload, f->payload);

  auto a = fromAgentLine(R"({"type":"audio","pcm":"AAAA","sampleRate":48000,"channels":2})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, Kind::Audio);
  auto c = fromAgentLine(R"({"type":"cursor","x":0.5,"y":0.25})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, Kind::Other);
  EXPECT_FALSE(c->binary);
  EXPECT_EQ(c->payload, R"({"type":"cursor","x":0.5,"y":0.25})");

  for (const char* bad : {"", "garbage", "[]", R"({"type":"frame","jpeg":"abc"})", R"({"type":"frame"})",
                          R"({"type":"frame","jpeg":"ab!d"})", R"({"x":1})"})
    EXPECT_FALSE(fromAgentLine(bad)) << bad;
}

TEST(HostAgentPacket, EachLineSaysWhatItWas) {
  struct Case {
    const char* line;
    AgentPacket packet;
  } cases[] = {
      {R"({"type":"frame","jpeg":"/9j/4AAQ"})", AgentPacket::Frame},
      {R"({"jpeg":"\/9j\/4AAQ","type":"frame"})", AgentPacket::Frame},
      {R"({"type":"audio","pcm":"AAAA","sampleRate":48000,"channels":2})", AgentPacket::Audio},
      {R"({"code":-3805,"message":"The stream stopped.","type":"error"})", AgentPacket::Error},
      {R"({"type":"warning","message":"w"})", AgentPacket::Other},
      {R"({"type":"monitors","monitors":[]})", AgentPacket::Other},
  };
  for (const auto& c : cases) {
    AgentPacket packet = AgentPacket::Other;
    ASSERT_TRUE(fromAgentLine(c.line, &packet)) << c.line;
    EXPECT_EQ(packet, c.packet) << c.line;
  }
}

TEST(HostAgentPacket, Base64DecodesEveryPaddingAndRefusesTheRest) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"", ""},           {"TQ==", "M"},        {"TWE=", "Ma"},       {"TWFu", "Man"},
      {"TWFuTQ==", "ManM"}, {"TQ", std::nullopt}, {"T===", std::nullopt}, {"TQ=a", std::nullopt},
      {"TQ==TWFu", std::nullopt}, {"TW u", std::nullopt},
      // A pad or a foreign byte in a group before the last, and in each place
      // of the last.
      {"TQ==TQ==", std::nullopt}, {"T=FuTWFu", std::nullopt}, {"TWFu\xc3\xa9" "Fu", std::nullopt},
      {"TWFu=WFu", std::nullopt}, {"TWFuT=Fu", std::nullopt}, {"TWFuTW=u", std::nullopt},
      {"TWFu==Fu", std::nullopt}, {"TWFuTWF\x80", std::nullopt}, {std::string("TWFu\0WFu", 8), std::nullopt},
      {"TWFuTWFu", "ManMan"}, {"////", "\xff\xff\xff"}, {"++++", "\xfb\xef\xbe"},
  };
  for (const auto& c : cases) {
    auto got = decodeBase64(c.in);
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(*got, *c.out) << c.in;
    }
  }
}

TEST(HostAgentPacket, Base64RoundTripsEveryByteAtEveryLength) {
  // A plain encoder to check against: every byte value, and lengths that
  // end in each padding.
  auto encode = [](const std::string& bytes) {
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
      unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
      if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
      if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
      out += a[(n >> 18) & 63];
      out += a[(n >> 12) & 63];
      out += i + 1 < bytes.size() ? a[(n >> 6) & 63] : '=';
      out += i + 2 < bytes.size() ? a[n & 63] : '=';
    }
    return out;
  };
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>((i * 37 + i / 256) & 0xff);
  for (std::size_t length : {1, 2, 3, 4, 5, 6, 255, 256, 257, 999, 1000}) {
    const std::string original = bytes.substr(0, length);
    auto got = decodeBase64(encode(original));
    ASSERT_TRUE(got) << length;
    EXPECT_EQ(*got, original) << length;
  }
}

}  // namespace
}  // namespace corvane::host
