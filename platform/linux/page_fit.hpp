#pragma once
// Where a document page lands on the paper: turned a quarter when its
// orientation differs from the paper's (if asked), scaled by the scaling rule,
// and centred in the printable area. Plain arithmetic, shared by the print
// module and its tests; every length is in points.

#include <algorithm>

#include "platform/printing.hpp"

namespace corvane::platform::linux_desktop {

// An affine map from page points to paper points, in cairo's layout:
//   x' = xx * x + xy * y + x0,   y' = yx * x + yy * y + y0
struct PageMatrix {
  double xx = 1, yx = 0, xy = 0, yy = 1, x0 = 0, y0 = 0;
  bool rotated = false;
  double scale = 1;
};

inline PageMatrix fitPage(double pageWidth, double pageHeight, double areaWidth, double areaHeight, PageScaling scaling,
                          bool autoRotate) {
  PageMatrix m;
  if (pageWidth <= 0 || pageHeight <= 0 || areaWidth <= 0 || areaHeight <= 0) return m;
  // A square page or square paper has no orientation to match.
  m.rotated = autoRotate && pageWidth != pageHeight && areaWidth != areaHeight &&
              (pageWidth > pageHeight) != (areaWidth > areaHeight);
  const double width = m.rotated ? pageHeight : pageWidth;
  const double height = m.rotated ? pageWidth : pageHeight;
  const double fit = std::min(areaWidth / width, areaHeight / height);
  switch (scaling) {
    case PageScaling::none:
      m.scale = 1;
      break;
    case PageScaling::toFit:
      m.scale = fit;
      break;
    case PageScaling::downToFit:
      m.scale = std::min(1.0, fit);
      break;
  }
  const double left = (areaWidth - width * m.scale) / 2;
  const double top = (areaHeight - height * m.scale) / 2;
  if (m.rotated) {
    // A quarter turn anticlockwise: the page's top edge runs up the paper's
    // left side, so the sheet is read by turning it clockwise.
    m.xx = 0;
    m.xy = m.scale;
    m.yx = -m.scale;
    m.yy = 0;
    m.x0 = left;
    m.y0 = top + m.scale * pageWidth;
  } else {
    m.xx = m.scale;
    m.yy = m.scale;
    m.x0 = left;
    m.y0 = top;
  }
  return m;
}

}  // namespace corvane::platform::linux_desktop
