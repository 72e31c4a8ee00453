#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "agent/cursor.hpp"

namespace corvane {
namespace {

using platform::Point;
using platform::Rect;
using platform::WindowListEntry;

constexpr Rect kDisplay{1512, 0, 1440, 900};  // to the right of a main display
constexpr std::int64_t kApp = 501;

WindowListEntry window(Rect bounds, std::int64_t owner = kApp, std::int64_t layer = 0) {
  return {owner, layer, bounds};
}

TEST(CursorReport, GivesTheOffsetDividedByTheFullDisplaySize) {
  struct Case {
    Point pointer;
    double x, y;
  };
  const Case cases[] = {
      {{1512, 0}, 0, 0},                         // the top left point
      {{1512 + 1439, 899}, 1439.0 / 1440, 899.0 / 900},  // the last point
      {{1512 + 720, 450}, 0.5, 0.5},
      {{1512 + 1440, 900}, 1, 1},                // the far edges still count
  };
  for (const auto& c : cases) {
    const auto packet = cursorReport(kDisplay, c.pointer);
    ASSERT_TRUE(packet) << c.pointer.x << "," << c.pointer.y;
    EXPECT_EQ(*packet, (Packet{{"type", "cursor"}, {"x", c.x}, {"y", c.y}}));
  }
}

TEST(CursorReport, GivesNothingOffTheDisplayOrForADisplayWithoutArea) {
  for (const Point pointer : {Point{1511.5, 10}, Point{100, 100}, Point{1600, -1}, Point{1600, 900.5},
                              Point{1512 + 1441, 10}}) {
    EXPECT_FALSE(cursorReport(kDisplay, pointer)) << pointer.x << "," << pointer.y;
  }
  EXPECT_FALSE(cursorReport(Rect{}, Point{0, 0}));
  EXPECT_FALSE(cursorReport(Rect{0, 0, 1440, 0}, Point{0, 0}));
}

TEST(WindowFocusReport, DescribesTheVisiblePartOfAWindowHalfOnTheDisplay) {
  // 400 points wide, its left half on the main display to the left.
  const auto packet = windowFocusReport(kDisplay, kApp, {window({1312, 90, 400, 180})});
  ASSERT_TRUE(packet);
  const double left = 0, top = 90.0 / 900, width = 200.0 / 1440, height = 180.0 / 900;
  EXPECT_EQ(*packet, (Packet{{"type", "windowFocus"},
                             {"x", 100.0 / 1440},
                             {"y", 180.0 / 900},
                             {"bounds", {{"left", left}, {"top", top}, {"width", width}, {"height", height}}}}));
}

TEST(WindowFocusReport, TheFirstWindowOfTheFrontmostApplicationAtLayerZeroDecides) {
  const Rect onDisplay{1600, 100, 200, 100};
  const Rect elsewhere{0, 0, 300, 300};
  struct Case {
    const char* what;
    std::vector<WindowListEntry> windows;
    std::optional<Rect> focus;  // the window the report describes, if any
  };
  const Case cases[] = {
      {"another application's window in front is passed over",
       {window(elsewhere, 77), window(onDisplay)}, onDisplay},
      {"a menu-bar item alone gives nothing", {window({1700, 0, 30, 24}, kApp, 25)}, std::nullopt},
      {"a menu-bar item in front is passed over", {window({1700, 0, 30, 24}, kApp, 25), window(onDisplay)}, onDisplay},
      {"a front window on another display hides the focus", {window(elsewhere), window(onDisplay)}, std::nullopt},
      {"a window that only touches the display hides the focus",
       {window({1312, 0, 200, 100}), window(onDisplay)}, std::nullopt},
      {"entries without owner, layer or bounds are passed over",
       {{std::nullopt, 0, elsewhere}, {kApp, std::nullopt, elsewhere}, {kApp, 0, std::nullopt}, window(onDisplay)},
       onDisplay},
      {"no window of the application", {window(onDisplay, 77)}, std::nullopt},
      {"an empty list", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto packet = windowFocusReport(kDisplay, kApp, c.windows);
    if (!c.focus) {
      EXPECT_FALSE(packet) << c.what;
      continue;
    }
    ASSERT_TRUE(packet) << c.what;
    EXPECT_EQ((*packet)["bounds"]["left"], (c.focus->x - kDisplay.x) / kDisplay.width) << c.what;
    EXPECT_EQ((*packet)["bounds"]["width"], c.focus->width / kDisplay.width) << c.what;
  }
}

TEST(WindowFocusReport, AWindowGivenWithNegativeSizeIsTakenAsTheSameRectangle) {
  const auto forward = windowFocusReport(kDisplay, kApp, {window({1600, 100, 200, 100})});
  const auto backward = windowFocusReport(kDisplay, kApp, {window({1800, 200, -200, -100})});
  ASSERT_TRUE(forward && backward);
  EXPECT_EQ(*forward, *backward);
}

TEST(WindowFocusReport, AWindowWithNonNumericBoundsGivesNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(windowFocusReport(kDisplay, kApp, {window({nan, 0, 100, 100})}));
  EXPECT_FALSE(windowFocusReport(kDisplay, kApp, {window({1600, 0, nan, 100})}));
  EXPECT_FALSE(windowFocusReport(kDisplay, kApp, {window({-inf, 0, inf, 100})}));
}

TEST(WindowFocusReport, RectanglesThatOverflowOnTheWayGiveNothing) {
  const Rect far{1e308, 0, 1e308, 100};  // its right edge is past the largest double
  EXPECT_FALSE(windowFocusReport(far, kApp, {window({1.5e308, 0, 1e308, 10})}));
}

TEST(WindowFocusReport, ADisplayWithoutAreaGivesNothing) {
  EXPECT_FALSE(windowFocusReport(Rect{}, kApp, {window({0, 0, 100, 100})}));
}

TEST(CursorWanted, FollowsTheModeAndTheTimeSinceTheLastMovement) {
  constexpr std::uint64_t moved = 10'000'000'000;
  struct Case {
    const char* mode;
    std::uint64_t now;
    bool wanted;
  };
  const Case cases[] = {
      {"show", moved + 60'000'000'000, true},     {"hide", moved, false},
      {"movement", moved, true},                  {"movement", moved + 1'499'999'999, true},
      {"movement", moved + 1'500'000'000, false}, {"Movement", moved, false},
      {"", moved, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cursorWanted(c.mode, c.now, moved), c.wanted) << c.mode << " at +" << (c.now - moved);
  }
}

}  // namespace
}  // namespace corvane
