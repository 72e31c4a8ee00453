// Which rows the X server reports drawn, and reading only those rows into the
// picture of the previous read, against a real server.

#include "platform/x11/connection_x11.hpp"
#include "platform/x11/damage_x11.hpp"
#include "platform/x11/grabber_x11.hpp"
#include "tests/x11/test_window.hpp"
#include "tests/x11/xvfb.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace corvane::platform::x11 {
namespace {

class DamageRows : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(xvfb_.running()); }
  testing::Xvfb xvfb_{1024, 768};
};

TEST_F(DamageRows, TheRowsOfWhatWasDrawnInsideTheAreaCountedFromItsTop) {
  testing::TestClient client;
  const auto window = client.createWindow(100, 300, 50, 40, 0x112233);
  const auto other = client.createWindow(600, 100, 30, 10, 0x445566);
  client.sync();
  Connection conn;
  ASSERT_TRUE(conn.ok());
  DamageWatch damage(conn);
  ASSERT_TRUE(damage.available());
  const Rect32 area{0, 200, 1024, 400};
  ASSERT_TRUE(damage.takeChangedRows(area));  // whatever came before
  struct Case {
    const char* what;
    std::vector<std::uint32_t> drawn;
    std::vector<RowSpan> want;
  } cases[] = {
      {"nothing", {}, {}},
      {"one window", {window}, {{100, 140}}},
      {"one outside the area", {other}, {}},
      {"both", {window, other}, {{100, 140}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto w : c.drawn) client.fill(w, 0x778899);
    client.sync();
    conn.flush();
    auto rows = damage.takeChangedRows(area);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, c.want);
  }
  // Rows across the area's edge are clipped to it; overlapping ones merge.
  client.moveWindow(window, 100, 180);
  const auto below = client.createWindow(700, 210, 20, 50, 0xabcdef);
  client.sync();
  auto rows = damage.takeChangedRows(area);
  ASSERT_TRUE(rows);
  ASSERT_FALSE(rows->empty());
  EXPECT_EQ(rows->front().begin, 0);
  for (std::size_t i = 1; i < rows->size(); ++i) EXPECT_LT((*rows)[i - 1].end, (*rows)[i].begin);
  EXPECT_GE(rows->back().end, 60);
  client.destroy(below);
}

TEST_F(DamageRows, ReadingOnlyTheChangedRowsGivesTheScreenAsAWholeReadDoes) {
  testing::TestClient client;
  client.createWindow(0, 0, 1024, 768, 0x101010);
  const auto window = client.createWindow(300, 400, 200, 30, 0xff0000);
  client.sync();
  Connection conn;
  Grabber grabber(conn);
  bool whole = false;
  ASSERT_TRUE(grabber.grabRows(0, 100, 1024, 600, {}, whole));
  EXPECT_TRUE(whole) << "a first read is whole";
  if (!grabber.usesSharedMemory()) GTEST_SKIP() << "no shared memory";
  client.fill(window, 0x00ff00);
  client.sync();
  ASSERT_TRUE(grabber.grabRows(0, 100, 1024, 600, {{300, 330}}, whole));
  EXPECT_FALSE(whole);
  std::vector<std::uint8_t> banded(grabber.pixels(), grabber.pixels() + grabber.stride() * 600);
  Grabber reference(conn);
  ASSERT_TRUE(reference.grab(0, 100, 1024, 600));
  for (std::uint32_t row = 0; row < 600; ++row) {
    ASSERT_EQ(0, std::memcmp(&banded[grabber.stride() * row], reference.pixels() + reference.stride() * row, 1024 * 4))
        << row;
  }
  // Another rectangle is read whole again.
  ASSERT_TRUE(grabber.grabRows(0, 0, 1024, 600, {{0, 1}}, whole));
  EXPECT_TRUE(whole);
}

TEST(GrabBands, NearRowsAndANearlyFullPictureAreReadInFewBands) {
  struct Case {
    const char* what;
    std::vector<RowSpan> rows;
    std::vector<RowSpan> want;
  } cases[] = {
      {"nothing", {}, {}},
      {"one span", {{10, 20}}, {{10, 20}}},
      {"far apart", {{0, 10}, {100, 110}}, {{0, 10}, {100, 110}}},
      {"a small gap is read along", {{0, 10}, {26, 30}}, {{0, 30}}},
      {"one row past the gap that is read along", {{0, 10}, {27, 30}}, {{0, 10}, {27, 30}}},
      {"unsorted and overlapping", {{50, 60}, {0, 10}, {55, 70}}, {{0, 10}, {50, 70}}},
      {"clipped to the picture", {{-5, 3}, {990, 2000}, {4000, 4001}}, {{0, 3}, {990, 1000}}},
      {"empty and reversed spans", {{5, 5}, {9, 2}}, {}},
      // Bands that together read seven eighths of the picture: one read.
      {"nearly everything", {{0, 300}, {340, 650}, {700, 1000}}, {{0, 1000}}},
      {"much, but not nearly all", {{0, 300}, {400, 700}, {800, 1000}}, {{0, 300}, {400, 700}, {800, 1000}}},
      {"everything", {{0, 1000}}, {{0, 1000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bandsToRead(c.rows, 1000), c.want);
  }
}

TEST_F(DamageRows, BandsReadAsOneGiveTheScreenAsAWholeReadDoes) {
  testing::TestClient client;
  client.createWindow(0, 0, 1024, 768, 0x101010);
  // Four changes with gaps of twenty rows between: more than nearly all.
  const std::vector<RowSpan> rows{{0, 200}, {220, 420}, {440, 640}, {660, 768}};
  std::vector<std::uint32_t> windows;
  for (const RowSpan& span : rows) {
    windows.push_back(client.createWindow(100, span.begin, 500, static_cast<std::uint32_t>(span.end - span.begin),
                                          0x203040));
  }
  client.sync();
  Connection conn;
  Grabber grabber(conn);
  bool whole = false;
  ASSERT_TRUE(grabber.grabRows(0, 0, 1024, 768, {}, whole));
  if (!grabber.usesSharedMemory()) GTEST_SKIP() << "no shared memory";
  for (std::size_t i = 0; i < windows.size(); ++i) client.fill(windows[i], 0x00ff00 + static_cast<std::uint32_t>(i));
  client.sync();
  ASSERT_EQ(bandsToRead(rows, 768), (std::vector<RowSpan>{{0, 768}}));
  ASSERT_TRUE(grabber.grabRows(0, 0, 1024, 768, rows, whole));
  EXPECT_FALSE(whole);
  Grabber reference(conn);
  ASSERT_TRUE(reference.grab(0, 0, 1024, 768));
  for (std::uint32_t row = 0; row < 768; ++row) {
    ASSERT_EQ(0, std::memcmp(grabber.pixels() + grabber.stride() * row, reference.pixels() + reference.stride() * row,
                             1024 * 4))
        << row;
  }
}

}  // namespace
}  // namespace corvane::platform::x11
