#include "platform/sim/printing_sim.hpp"

#include <fstream>

namespace corvane::platform {

// The simulated user of the product binary presses Print.
std::unique_ptr<Printing> makeSystemPrinting() { return std::make_unique<sim::SimPrinting>(); }

}  // namespace corvane::platform

namespace corvane::platform::sim {

class SimPrintOperation final : public PrintOperation {
 public:
  explicit SimPrintOperation(SimPrinting& printing) : printing_(printing) {}
  void setShowsPrintPanel(bool shows) override { printing_.record(std::string("printPanel ") + (shows ? "1" : "0")); }
  void setShowsProgressPanel(bool shows) override {
    printing_.record(std::string("progressPanel ") + (shows ? "1" : "0"));
  }
  PrintResult run() override { return printing_.run(); }

 private:
  SimPrinting& printing_;
};

class SimPdfDocument final : public PdfDocument {
 public:
  explicit SimPdfDocument(SimPrinting& printing) : printing_(printing) {}
  std::unique_ptr<PrintOperation> printOperation(const PrintInfo& info, PageScaling scaling,
                                                 bool autoRotate) override {
    printing_.record("operation " + info.printer + "/" + info.paper +
                     " scaling=" + std::to_string(static_cast<int>(scaling)) +
                     " autoRotate=" + (autoRotate ? "1" : "0"));
    std::lock_guard<std::mutex> hold(printing_.mutex_);
    if (printing_.refuseOperations_) return nullptr;
    return std::make_unique<SimPrintOperation>(printing_);
  }

 private:
  SimPrinting& printing_;
};

PrintInfo SimPrinting::sharedPrintInfo() { return {"Sim Printer", "A4"}; }

std::unique_ptr<PdfDocument> SimPrinting::openDocument(const std::string& path) {
  record("open " + path);
  std::ifstream file(path, std::ios::binary);
  char magic[5] = {};
  if (!file.read(magic, sizeof magic) || std::string(magic, sizeof magic) != "%PDF-") return nullptr;
  return std::make_unique<SimPdfDocument>(*this);
}

void SimPrinting::activateIgnoringOtherApps() { record("activate"); }

void SimPrinting::refuseOperations(bool refuse) {
  std::lock_guard<std::mutex> hold(mutex_);
  refuseOperations_ = refuse;
}

void SimPrinting::presetAnswer(std::optional<PrintAnswer> answer) {
  std::lock_guard<std::mutex> hold(mutex_);
  preset_ = answer;
}

void SimPrinting::answer(PrintAnswer answer) {
  std::lock_guard<std::mutex> hold(mutex_);
  answer_ = answer;
  changed_.notify_all();
}

bool SimPrinting::waitForPanel(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return panelUp_; });
}

std::vector<std::string> SimPrinting::log() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return log_;
}

void SimPrinting::record(std::string entry) {
  std::lock_guard<std::mutex> hold(mutex_);
  log_.push_back(std::move(entry));
}

PrintResult SimPrinting::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  log_.push_back("run");
  PrintAnswer given;
  if (preset_) {
    given = *preset_;
  } else {
    panelUp_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return answer_.has_value(); });
    given = *answer_;
    answer_.reset();
    panelUp_ = false;
  }
  switch (given) {
    case PrintAnswer::print:
      log_.push_back("printed");
      return PrintResult::printed;
    case PrintAnswer::cancel:
      log_.push_back("cancelled");
      return PrintResult::cancelled;
    case PrintAnswer::fail:
      break;
  }
  log_.push_back("failed");
  return PrintResult::failed;
}

}  // namespace corvane::platform::sim
