#pragma once
// Printing PDF documents through the desktop's own print panel.

#include <memory>
#include <string>

namespace corvane::platform {

// How pages that do not fit the paper are scaled (the values are PDFKit's).
enum class PageScaling { none = 0, toFit = 1, downToFit = 2 };

// The print settings a run starts from (printer, paper); the panel lets the
// user change them.
struct PrintInfo {
  std::string printer;
  std::string paper;
  bool operator==(const PrintInfo&) const = default;
};

// How a run ended: `printed`; `cancelled` when the user cancelled (or the
// print did not go through); `failed` when the panel could not be shown or the
// desktop stopped answering while it was up, so no answer of the user's is
// known.
enum class PrintResult { printed, cancelled, failed };

class PrintOperation {
 public:
  virtual ~PrintOperation() = default;
  virtual void setShowsPrintPanel(bool shows) = 0;
  virtual void setShowsProgressPanel(bool shows) = 0;
  // Runs modally on the calling (main) thread until the user prints or
  // cancels. Every wait on the desktop is bounded: a display that stops
  // answering ends the run as `failed`, while the user may take as long as
  // they like.
  virtual PrintResult run() = 0;
};

class PdfDocument {
 public:
  virtual ~PdfDocument() = default;
  // An operation that prints every page; nothing when the document cannot be
  // printed.
  virtual std::unique_ptr<PrintOperation> printOperation(const PrintInfo& info, PageScaling scaling,
                                                         bool autoRotate) = 0;
};

class Printing {
 public:
  virtual ~Printing() = default;
  // The settings every print of this process shares.
  virtual PrintInfo sharedPrintInfo() = 0;
  // Opens the PDF file named by the file URL made from `path`, exactly as
  // given. Nothing when there is no such file or it is not a readable PDF.
  virtual std::unique_ptr<PdfDocument> openDocument(const std::string& path) = 0;
  // Brings this application in front of every other, so that the print panel
  // it is about to show is not hidden behind them.
  virtual void activateIgnoringOtherApps() = 0;
};

// The printing of the desktop this binary was built for.
std::unique_ptr<Printing> makeSystemPrinting();

}  // namespace corvane::platform
