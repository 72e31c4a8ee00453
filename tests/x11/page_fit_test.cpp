// Where a page lands on the paper: the corners of the page map into the
// printable area, centred, turned only when the orientations differ, and
// scaled only as the scaling rule allows.

#include "platform/linux/page_fit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace corvane {
namespace {

using platform::PageScaling;
using platform::linux_desktop::fitPage;
using platform::linux_desktop::PageMatrix;

struct Point {
  double x, y;
};
Point map(const PageMatrix& m, double x, double y) { return {m.xx * x + m.xy * y + m.x0, m.yx * x + m.yy * y + m.y0}; }

// The page's outline on the paper: left, top, right, bottom.
struct Box {
  double left, top, right, bottom;
};
Box placed(const PageMatrix& m, double width, double height) {
  const Point corners[] = {map(m, 0, 0), map(m, width, 0), map(m, 0, height), map(m, width, height)};
  Box box{corners[0].x, corners[0].y, corners[0].x, corners[0].y};
  for (const Point& p : corners) {
    box.left = std::min(box.left, p.x);
    box.top = std::min(box.top, p.y);
    box.right = std::max(box.right, p.x);
    box.bottom = std::max(box.bottom, p.y);
  }
  return box;
}

TEST(PageFit, PagesLandCentredInTheAreaTurnedAndScaledAsTheRulesSay) {
  struct Case {
    const char* name;
    double pageWidth, pageHeight, areaWidth, areaHeight;
    PageScaling scaling;
    bool autoRotate;
    bool rotated;
    double scale;
  };
  const Case cases[] = {
      {"a page that fits stays its size", 400, 600, 500, 800, PageScaling::downToFit, true, false, 1},
      {"a larger page is scaled down", 1000, 1600, 500, 800, PageScaling::downToFit, true, false, 0.5},
      {"the tighter side decides", 1000, 1000, 500, 800, PageScaling::downToFit, true, false, 0.5},
      {"to fit also scales up", 250, 400, 500, 800, PageScaling::toFit, true, false, 2},
      {"down to fit never scales up", 250, 400, 500, 800, PageScaling::downToFit, true, false, 1},
      {"no scaling leaves a large page large", 1000, 1600, 500, 800, PageScaling::none, true, false, 1},
      {"landscape on portrait paper is turned", 1600, 1000, 500, 800, PageScaling::downToFit, true, true, 0.5},
      {"portrait on landscape paper is turned", 600, 800, 800, 600, PageScaling::downToFit, true, true, 1},
      {"without auto-rotation it is not", 1600, 1000, 500, 800, PageScaling::downToFit, false, false, 500.0 / 1600},
      {"a square page is never turned", 900, 900, 500, 800, PageScaling::downToFit, true, false, 500.0 / 900},
      {"square paper never turns a page", 1600, 1000, 800, 800, PageScaling::downToFit, true, false, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PageMatrix m = fitPage(c.pageWidth, c.pageHeight, c.areaWidth, c.areaHeight, c.scaling, c.autoRotate);
    EXPECT_EQ(m.rotated, c.rotated);
    EXPECT_DOUBLE_EQ(m.scale, c.scale);
    const Box box = placed(m, c.pageWidth, c.pageHeight);
    const double width = (c.rotated ? c.pageHeight : c.pageWidth) * c.scale;
    const double height = (c.rotated ? c.pageWidth : c.pageHeight) * c.scale;
    EXPECT_NEAR(box.right - box.left, width, 1e-9);
    EXPECT_NEAR(box.bottom - box.top, height, 1e-9);
    // Centred: equal room on either side (negative when the page is larger).
    EXPECT_NEAR(box.left, c.areaWidth - box.right, 1e-9);
    EXPECT_NEAR(box.top, c.areaHeight - box.bottom, 1e-9);
  }
}

TEST(PageFit, ATurnedPageHasItsTopAlongThePapersLeftEdge) {
  // A4 landscape on A4 portrait: the page's top left corner ends at the
  // paper's bottom left, its top right at the top left.
  const PageMatrix m = fitPage(842, 595, 595, 842, PageScaling::downToFit, true);
  ASSERT_TRUE(m.rotated);
  const Point topLeft = map(m, 0, 0);
  const Point topRight = map(m, 842, 0);
  const Point bottomLeft = map(m, 0, 595);
  EXPECT_NEAR(topLeft.x, 0, 1e-9);
  EXPECT_NEAR(topLeft.y, 842, 1e-9);
  EXPECT_NEAR(topRight.x, 0, 1e-9);
  EXPECT_NEAR(topRight.y, 0, 1e-9);
  EXPECT_NEAR(bottomLeft.x, 595, 1e-9);
  EXPECT_NEAR(bottomLeft.y, 842, 1e-9);
}

TEST(PageFit, AnEmptyPageOrAreaIsLeftAlone) {
  for (const auto& [pw, ph, aw, ah] : {std::array<double, 4>{0, 100, 500, 800}, std::array<double, 4>{100, 100, 0, 0},
                                       std::array<double, 4>{-5, 100, 500, 800}}) {
    const PageMatrix m = fitPage(pw, ph, aw, ah, PageScaling::downToFit, true);
    EXPECT_FALSE(m.rotated);
    EXPECT_EQ(m.scale, 1);
    EXPECT_EQ(map(m, 10, 20).x, 10);
    EXPECT_EQ(map(m, 10, 20).y, 20);
  }
}

}  // namespace
}  // namespace corvane
