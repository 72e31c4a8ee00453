#pragma once
// PDFs for the printing tests, drawn with cairo: pages of any size, each with
// black rectangles where the test wants to find ink again after printing.
// And a reader for the grey pictures pdftoppm makes of printed pages.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

struct InkRect {
  double x, y, width, height;  // points, from the page's top left
};

struct TestPage {
  double width, height;  // points
  std::vector<InkRect> ink;
};

// Writes the pages to `path` as one PDF; false when cairo could not.
bool writeTestPdf(const std::string& path, const std::vector<TestPage>& pages);

// A grey picture, 0 black to 255 white.
struct GreyPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  // At a fraction of the width and height.
  int at(double fx, double fy) const {
    const int x = static_cast<int>(fx * (width - 1));
    const int y = static_cast<int>(fy * (height - 1));
    return pixels[static_cast<std::size_t>(y) * width + x];
  }
};

// Page `page` (from 1) of the PDF at `path`, drawn by pdftoppm at `dpi`.
std::optional<GreyPicture> renderPdfPage(const std::string& path, int page, int dpi = 20);

}  // namespace corvane::testing
