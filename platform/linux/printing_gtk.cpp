#include "platform/linux/printing_gtk.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/linux/print_child.hpp"
#include "platform/linux/print_module.hpp"

namespace corvane::platform::linux_desktop {

std::string printModulePath() {
  // The kernel's record of our own executable, never the environment or the
  // command line: the module runs with the job's rights, so where it comes
  // from must not be up to whoever starts the job.
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return (self.parent_path() / CORVANE_PRINT_MODULE).lexically_normal().string();
}

namespace {

// Loaded once and kept: GLib's types cannot be unloaded.
const CorvanePrintModule* loadModule(const std::string& path) {
  if (path.empty()) return nullptr;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  using Entry = const CorvanePrintModule* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(handle, kCorvanePrintModuleSymbol));
  const CorvanePrintModule* module = entry != nullptr ? entry() : nullptr;
  if (module == nullptr || module->version != kCorvanePrintModuleVersion) return nullptr;
  return module;
}

class DialogPrintOperation final : public PrintOperation {
 public:
  DialogPrintOperation(const CorvanePrintModule& module, void* document, DisplayProbe& probe,
                       const PrintTimings& timings, std::string jobName, PageScaling scaling, bool autoRotate,
                       const bool& bringToFront)
      : module_(module),
        document_(document),
        probe_(probe),
        timings_(timings),
        jobName_(std::move(jobName)),
        scaling_(scaling),
        autoRotate_(autoRotate),
        bringToFront_(bringToFront) {}

  void setShowsPrintPanel(bool shows) override { printPanel_ = shows; }
  void setShowsProgressPanel(bool shows) override { progressPanel_ = shows; }

  PrintResult run() override {
    PrintChildRequest job{&module_, document_, {}};
    job.request.gdkBackend = probe_.gdkBackend();
    job.request.jobName = jobName_.c_str();
    job.request.scaling = static_cast<int>(scaling_);
    job.request.autoRotate = autoRotate_ ? 1 : 0;
    job.request.showPrintPanel = printPanel_ ? 1 : 0;
    job.request.showProgressPanel = progressPanel_ ? 1 : 0;
    job.request.bringToFront = bringToFront_ ? 1 : 0;
    return runPrintChild(job, probe_, timings_);
  }

 private:
  const CorvanePrintModule& module_;
  void* document_;
  DisplayProbe& probe_;
  const PrintTimings& timings_;
  std::string jobName_;
  PageScaling scaling_;
  bool autoRotate_;
  const bool& bringToFront_;  // asked for after the operation is made
  bool printPanel_ = true;
  bool progressPanel_ = true;
};

class PopplerPdfDocument final : public PdfDocument {
 public:
  PopplerPdfDocument(const CorvanePrintModule& module, void* document, DisplayProbe& probe, const PrintTimings& timings,
                     std::string jobName, const bool& bringToFront)
      : module_(module),
        document_(document),
        probe_(probe),
        timings_(timings),
        jobName_(std::move(jobName)),
        bringToFront_(bringToFront) {}
  ~PopplerPdfDocument() override { module_.close(document_); }
  PopplerPdfDocument(const PopplerPdfDocument&) = delete;
  PopplerPdfDocument& operator=(const PopplerPdfDocument&) = delete;

  // Without a display server that answers there is no dialog to print
  // through: asked here, before anything is started, a missing server is
  // refused at once.
  std::unique_ptr<PrintOperation> printOperation(const PrintInfo& /*info*/, PageScaling scaling,
                                                 bool autoRotate) override {
    if (!probe_.answers(timings_.roundTrip)) return nullptr;
    return std::make_unique<DialogPrintOperation>(module_, document_, probe_, timings_, jobName_, scaling, autoRotate,
                                                  bringToFront_);
  }

 private:
  const CorvanePrintModule& module_;
  void* document_;
  DisplayProbe& probe_;
  const PrintTimings& timings_;
  std::string jobName_;
  const bool& bringToFront_;
};

class DialogPrinting final : public Printing {
 public:
  DialogPrinting(std::unique_ptr<DisplayProbe> probe, std::string modulePath, PrintTimings timings)
      : probe_(std::move(probe)), modulePath_(std::move(modulePath)), timings_(timings) {}

  // The dialog starts from the toolkit's defaults (the default printer and
  // its paper), and the user picks from there.
  PrintInfo sharedPrintInfo() override { return {}; }

  std::unique_ptr<PdfDocument> openDocument(const std::string& path) override {
    if (path.empty()) return nullptr;
    // Poppler takes absolute file names; a relative one is the job's working
    // directory's, as any program reads it.
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) return nullptr;
    // Only a regular file can be a document: reading a named pipe or a device
    // could wait for ever.
    if (!std::filesystem::is_regular_file(absolute, error)) return nullptr;
    if (!moduleTried_) {
      moduleTried_ = true;
      module_ = loadModule(modulePath_);
    }
    if (module_ == nullptr) return nullptr;
    void* document = module_->open(absolute.c_str());
    if (document == nullptr) return nullptr;
    if (module_->pageCount(document) <= 0) {
      module_->close(document);
      return nullptr;
    }
    return std::make_unique<PopplerPdfDocument>(*module_, document, *probe_, timings_, absolute.filename().string(),
                                                bringToFront_);
  }

  void activateIgnoringOtherApps() override { bringToFront_ = true; }

 private:
  std::unique_ptr<DisplayProbe> probe_;
  std::string modulePath_;
  PrintTimings timings_;
  bool moduleTried_ = false;
  const CorvanePrintModule* module_ = nullptr;
  bool bringToFront_ = false;
};

}  // namespace

std::unique_ptr<Printing> makeGtkPrinting(std::unique_ptr<DisplayProbe> probe, std::string modulePath,
                                          PrintTimings timings) {
  return std::make_unique<DialogPrinting>(std::move(probe), std::move(modulePath), timings);
}

}  // namespace corvane::platform::linux_desktop
