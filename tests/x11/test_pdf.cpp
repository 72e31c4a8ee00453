#include "tests/x11/test_pdf.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/support/process.hpp"

namespace corvane::testing {

bool writeTestPdf(const std::string& path, const std::vector<TestPage>& pages) {
  if (pages.empty()) return false;
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), pages[0].width, pages[0].height);
  cairo_t* cr = cairo_create(surface);
  for (const TestPage& page : pages) {
    cairo_pdf_surface_set_size(surface, page.width, page.height);
    cairo_set_source_rgb(cr, 0, 0, 0);
    for (const InkRect& r : page.ink) cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    cairo_fill(cr);
    cairo_show_page(cr);
  }
  const bool fine = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  const bool written = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return fine && written;
}

std::optional<GreyPicture> renderPdfPage(const std::string& path, int page, int dpi) {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-page-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  const std::string prefix = pattern + "/page";
  const auto run = runProcess("/usr/bin/pdftoppm", "",
                              SpawnOptions{{"-gray", "-singlefile", "-r", std::to_string(dpi), "-f",
                                            std::to_string(page), "-l", std::to_string(page), path, prefix},
                                           {}});
  std::ifstream file(prefix + ".pgm", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  if (!run.exit || !run.exit->exitedWith(0)) return std::nullopt;

  // Binary PGM: "P5", width, height, maximum (255), one white space, pixels.
  std::istringstream header(bytes);
  std::string magic;
  GreyPicture picture;
  int maximum = 0;
  header >> magic >> picture.width >> picture.height >> maximum;
  if (magic != "P5" || maximum != 255 || picture.width <= 0 || picture.height <= 0) return std::nullopt;
  const auto start = static_cast<std::size_t>(header.tellg()) + 1;
  const auto size = static_cast<std::size_t>(picture.width) * picture.height;
  if (bytes.size() < start + size) return std::nullopt;
  picture.pixels.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                        bytes.begin() + static_cast<std::ptrdiff_t>(start + size));
  return picture;
}

}  // namespace corvane::testing
