// The bound on what a browser may send over its connection, checked on the
// raw bytes before the server library reads a frame header.

#include "host/core/frame_guard.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::host {
namespace {

const std::string request = "GET /ws?token=x HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n\r\n";

std::string frame(std::uint64_t len, bool withPayload = true) {
  std::string f = "\x81";
  if (len < 126) {
    f.push_back(static_cast<char>(0x80 | len));
  } else if (len < 65536) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(len >> 8));
    f.push_back(static_cast<char>(len & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  }
  f += "MASK";
  if (withPayload) f += std::string(len, 'p');
  return f;
}

bool feed(FrameGuard& g, const std::string& s) {
  return g.feed(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

TEST(HostFrameGuard, FramesUpToTheBoundPassInAnyPieces) {
  FrameGuard g(1000);
  std::string all = request + frame(0) + frame(5) + frame(125) + frame(126) + frame(1000);
  // One byte at a time: headers split anywhere are still read right.
  for (char c : all) ASSERT_TRUE(feed(g, std::string(1, c)));
  FrameGuard whole(1000);
  EXPECT_TRUE(feed(whole, all));
}

TEST(HostFrameGuard, AFrameClaimingMoreIsRefusedOnItsHeader) {
  for (std::uint64_t claim : {std::uint64_t{1001}, std::uint64_t{70000}, std::uint64_t{3} << 30, ~std::uint64_t{0}}) {
    FrameGuard g(1000);
    ASSERT_TRUE(feed(g, request + frame(10)));
    EXPECT_FALSE(feed(g, frame(claim, false))) << claim;
    EXPECT_FALSE(feed(g, frame(1))) << "a broken stream stays broken";
  }
}

TEST(HostFrameGuard, AnEndlessRequestIsRefused) {
  FrameGuard g(1000, 100);
  EXPECT_TRUE(feed(g, std::string(100, 'a')));
  EXPECT_FALSE(feed(g, "a"));
}

TEST(HostFrameGuard, ARequestThatCouldEndElsewhereForTheServerIsRefused) {
  // The server's parser ends lines at a bare line feed too and reads a body
  // the headers announce; either would put the guard out of step with the
  // frames and let a huge one through.
  const std::string cases[] = {
      "GET /ws?token=x HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n\n",
      "GET /ws?token=x HTTP/1.1\nHost: a\nUpgrade: websocket\n\n",
      "GET /ws?token=x HTTP/1.1\r\nHost: a\nUpgrade: websocket\r\n\r\n",
      "GET /ws?token=x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nUpgrade: websocket\r\n\r\n\x82\x7e",
      "GET /ws?token=x HTTP/1.1\r\nHost: a\r\ncontent-LENGTH:2\r\nUpgrade: websocket\r\n\r\n\x82\x7e",
      "GET /ws?token=x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nUpgrade: websocket\r\n\r\n2\r\n\x82\x7e\r\n0\r\n\r\n",
  };
  for (const std::string& head : cases) {
    FrameGuard g(1000);
    EXPECT_FALSE(feed(g, head + frame(std::uint64_t{1} << 31, false))) << head;
  }
  // Header values that only look alike are fine.
  FrameGuard g(1000);
  EXPECT_TRUE(feed(g, "GET /ws?token=x HTTP/1.1\r\nX-Content-Length: 2\r\nUser-Agent: content-length: 9\r\n\r\n" +
                          frame(10)));
}

}  // namespace
}  // namespace corvane::host
