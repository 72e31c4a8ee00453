#pragma once
// A simulated printer. A document opens when its file exists and starts like
// a PDF; a run shows the simulated panel and ends with the answer a test gives
// (in advance, or from another thread while the panel is up).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/printing.hpp"

namespace corvane::platform::sim {

// `fail`: the panel cannot be shown (the desktop does not answer).
enum class PrintAnswer { print, cancel, fail };

class SimPrinting final : public Printing {
 public:
  PrintInfo sharedPrintInfo() override;
  std::unique_ptr<PdfDocument> openDocument(const std::string& path) override;
  void activateIgnoringOtherApps() override;

  // ---- control surface (any thread) ----
  // Documents open but give no print operation.
  void refuseOperations(bool refuse);
  // The user's answer to every run; without one, a run waits for answer().
  void presetAnswer(std::optional<PrintAnswer> answer);
  // Answers the panel of the run that is waiting (or the next one).
  void answer(PrintAnswer answer);
  // Waits until a run shows its panel; false after `limit`.
  bool waitForPanel(std::chrono::milliseconds limit);

  // What the agent did, in order: "open PATH", "operation printer/paper
  // scaling=N autoRotate=B", "printPanel B", "progressPanel B", "activate",
  // "run", then "printed", "cancelled" or "failed".
  std::vector<std::string> log() const;

 private:
  friend class SimPrintOperation;
  friend class SimPdfDocument;
  void record(std::string entry);
  PrintResult run();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
  bool refuseOperations_ = false;
  std::optional<PrintAnswer> preset_ = PrintAnswer::print;
  std::optional<PrintAnswer> answer_;
  bool panelUp_ = false;
};

}  // namespace corvane::platform::sim
