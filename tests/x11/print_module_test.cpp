// The printing service with its real module, short of showing the dialog:
// which files open as documents, where the module is found, and that a
// document gets no print operation from a server that does not answer.

#include "platform/linux/printing_gtk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/agent/oneshot/temp_dir.hpp"
#include "tests/x11/test_pdf.hpp"

namespace corvane {
namespace {

using platform::PageScaling;
using platform::linux_desktop::DisplayProbe;
using platform::linux_desktop::makeGtkPrinting;
using platform::linux_desktop::printModulePath;

class FixedProbe final : public DisplayProbe {
 public:
  explicit FixedProbe(bool answering) : answering_(answering) {}
  bool answers(std::chrono::milliseconds /*limit*/) override { return answering_; }
  const char* gdkBackend() const override { return "x11"; }

 private:
  bool answering_;
};

class PrintModule : public ::testing::Test {
 protected:
  PrintModule() { EXPECT_TRUE(testing::writeTestPdf(pdf, {{595, 842, {{10, 10, 100, 100}}}, {842, 595, {}}})); }
  std::unique_ptr<platform::Printing> printing(bool answering = true, std::string module = printModulePath()) {
    return makeGtkPrinting(std::make_unique<FixedProbe>(answering), std::move(module));
  }

  // A named pipe no one writes to: reading it would never end.
  std::string fifo() const {
    const std::string path = dir.path + "/pipe.pdf";
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }

  testing::TempDir dir;
  const std::string pdf = dir.path + "/two pages.pdf";
};

TEST_F(PrintModule, TheModuleLiesWhereTheBuildPutItBesideTheExecutable) {
  const std::filesystem::path path = printModulePath();
  EXPECT_EQ(path.filename(), "corvane_print_gtk.so");
  EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
}

TEST_F(PrintModule, OnlyAReadablePdfOpens) {
  std::ifstream whole(pdf, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
  const std::string notPdfs[] = {dir.path + "/missing.pdf",
                                 dir.file("notes.pdf", "just some text\n"),
                                 dir.file("empty.pdf", ""),
                                 dir.file("cut.pdf", bytes.substr(0, 40)),
                                 dir.file("header only.pdf", "%PDF-1.7\n%%EOF\n"),
                                 dir.path,
                                 "",
                                 fifo()};
  auto service = printing();
  for (const auto& path : notPdfs) {
    SCOPED_TRACE(path);
    EXPECT_EQ(service->openDocument(path), nullptr);
  }
  EXPECT_NE(service->openDocument(pdf), nullptr);
}

TEST_F(PrintModule, ARelativePathIsTheWorkingDirectorysOne) {
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path);
  auto service = printing();
  EXPECT_NE(service->openDocument("two pages.pdf"), nullptr);
  EXPECT_EQ(service->openDocument("./missing.pdf"), nullptr);
  std::filesystem::current_path(before);
}

TEST_F(PrintModule, WithoutTheModuleNothingOpens) {
  auto service = printing(true, dir.path + "/corvane_print_gtk.so");
  EXPECT_EQ(service->openDocument(pdf), nullptr);
  EXPECT_EQ(printing(true, "")->openDocument(pdf), nullptr);
}

TEST_F(PrintModule, ADocumentGetsAPrintOperationOnlyFromAServerThatAnswers) {
  for (bool answering : {true, false}) {
    auto service = printing(answering);
    auto document = service->openDocument(pdf);
    ASSERT_NE(document, nullptr);
    auto operation = document->printOperation(service->sharedPrintInfo(), PageScaling::downToFit, true);
    EXPECT_EQ(operation != nullptr, answering);
  }
}

}  // namespace
}  // namespace corvane
