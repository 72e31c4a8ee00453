#include "agent/printing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "platform/sim/application_sim.hpp"
#include "platform/sim/permissions_sim.hpp"
#include "platform/sim/printing_sim.hpp"
#include "tests/agent/oneshot/output_capture.hpp"
#include "tests/agent/oneshot/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using platform::ActivationPolicy;
using platform::sim::PrintAnswer;
using ::testing::ElementsAre;

TEST(PermissionReport, ReportsBothPermissionsWithoutPromptingTheUser) {
  struct Case {
    bool screen;
    bool accessibility;
  };
  for (const auto& c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(::testing::Message() << c.screen << c.accessibility);
    platform::sim::SimPermissions permissions;
    permissions.screenRecording = c.screen;
    permissions.accessibility = c.accessibility;
    EXPECT_EQ(permissionReport(permissions), (json{{"screen", c.screen}, {"accessibility", c.accessibility}}));
    EXPECT_EQ(permissions.promptedChecks, 0);
  }
}

TEST(PermissionReport, TheJobWritesOneLineWithoutAType) {
  testing::OutputCapture capture;
  platform::sim::SimPermissions permissions;
  permissions.screenRecording = false;
  permissions.accessibility = false;
  EXPECT_EQ(runPermissionReport(permissions), 0);
  EXPECT_THAT(capture.objects(), ElementsAre(json{{"screen", false}, {"accessibility", false}}));
  EXPECT_EQ(permissions.promptedChecks, 0);
}

class PdfPrinting : public ::testing::Test {
 protected:
  json print(const std::string& path) { return printPdf(printing, application, path); }

  testing::TempDir dir;
  const std::string pdf = dir.file("report of May.pdf", "%PDF-1.7\n1 0 obj\n<<>>\nendobj\n%%EOF\n");
  asio::io_context main;
  platform::sim::SimApplication application{main};
  platform::sim::SimPrinting printing;
};

TEST_F(PdfPrinting, PrintsThroughBothPanelsScaledDownToFitAndRotated) {
  EXPECT_EQ(print(pdf), (json{{"printed", true}}));
  EXPECT_THAT(printing.log(), ElementsAre("open " + pdf, "operation Sim Printer/A4 scaling=2 autoRotate=1",
                                          "printPanel 1", "progressPanel 1", "activate", "run", "printed"));
  EXPECT_EQ(application.activationPolicy, ActivationPolicy::regular);
}

TEST_F(PdfPrinting, ACancelledPanelReportsNotPrinted) {
  printing.presetAnswer(PrintAnswer::cancel);
  EXPECT_EQ(print(pdf), (json{{"printed", false}}));
  EXPECT_EQ(printing.log().back(), "cancelled");
}

TEST_F(PdfPrinting, APanelThatCouldNotBeShownIsNotOkRatherThanNotPrinted) {
  printing.presetAnswer(PrintAnswer::fail);
  EXPECT_EQ(print(pdf), (json{{"ok", false}}));
  EXPECT_THAT(printing.log(), ElementsAre("open " + pdf, "operation Sim Printer/A4 scaling=2 autoRotate=1",
                                          "printPanel 1", "progressPanel 1", "activate", "run", "failed"));
}

TEST_F(PdfPrinting, WhatCannotBeOpenedAsAPdfIsNotOk) {
  const std::string paths[] = {dir.path + "/missing.pdf", dir.file("notes.pdf", "just some text\n"),
                               dir.file("empty.pdf", ""), dir.path};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(print(path), (json{{"ok", false}}));
  }
  for (const auto& entry : printing.log()) EXPECT_TRUE(entry.starts_with("open ")) << entry;
}

TEST_F(PdfPrinting, ADocumentWithoutAPrintOperationIsNotOk) {
  printing.refuseOperations(true);
  EXPECT_EQ(print(pdf), (json{{"ok", false}}));
  EXPECT_THAT(printing.log(), ::testing::Not(::testing::Contains("run")));
}

TEST_F(PdfPrinting, ThePathIsUsedExactlyAsGiven) {
  const std::string odd = dir.file("--permissions", "%PDF-1.4\n");
  EXPECT_EQ(print(odd), (json{{"printed", true}}));
  EXPECT_EQ(printing.log().front(), "open " + odd);
}

TEST_F(PdfPrinting, TheJobWritesOneResultLine) {
  testing::OutputCapture capture;
  EXPECT_EQ(runPrintPdf(printing, application, pdf), 0);
  EXPECT_EQ(runPrintPdf(printing, application, dir.path + "/none.pdf"), 0);
  EXPECT_THAT(capture.objects(), ElementsAre(json{{"printed", true}}, json{{"ok", false}}));
}

class PdfPrintingConcurrency : public PdfPrinting {};

TEST_F(PdfPrintingConcurrency, TheRunWaitsForTheAnswerTheUserGivesOnAnotherThread) {
  for (auto answer : {PrintAnswer::print, PrintAnswer::cancel}) {
    printing.presetAnswer(std::nullopt);
    auto result = std::async(std::launch::async, [&] { return print(pdf); });
    ASSERT_TRUE(printing.waitForPanel(std::chrono::seconds(10)));
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    printing.answer(answer);
    EXPECT_EQ(result.get(), (json{{"printed", answer == PrintAnswer::print}}));
  }
}

}  // namespace
}  // namespace corvane
