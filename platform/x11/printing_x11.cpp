// There is no print panel on a bare X desktop to hand a document to; until a
// print service is wired in, no document can be opened for printing.

#include "platform/printing.hpp"

namespace corvane::platform {

namespace {
class X11Printing final : public Printing {
 public:
  PrintInfo sharedPrintInfo() override { return {}; }
  std::unique_ptr<PdfDocument> openDocument(const std::string& /*path*/) override { return nullptr; }
  void activateIgnoringOtherApps() override {}
};
}  // namespace

std::unique_ptr<Printing> makeSystemPrinting() { return std::make_unique<X11Printing>(); }

}  // namespace corvane::platform
