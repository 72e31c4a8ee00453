#include <gtest/gtest.h>

#include "agent/entry.hpp"

namespace corvane {
namespace {

struct ModeCase {
  const char* name;
  std::vector<std::string> arguments;
  Mode mode;
  std::string pdfPath = {};
  bool multi = false;
};

class ModeSelection : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeSelection, TestsTheOptionsInTheirFixedOrder) {
  const ModeCase& c = GetParam();
  const ModeChoice choice = chooseMode(c.arguments);
  EXPECT_EQ(choice.mode, c.mode);
  EXPECT_EQ(choice.pdfPath, c.pdfPath);
  EXPECT_EQ(choice.multi, c.multi);
}

const char* kProgram = "/usr/bin/CorvaneNative";

const ModeCase kModeCases[] = {
    {"NoOptionsIsSingleCaptureAgent", {kProgram}, Mode::agent},
    {"NoArgumentsAtAllIsSingleCaptureAgent", {}, Mode::agent},
    {"MultiCapture", {kProgram, "--multi-capture"}, Mode::agent, {}, true},
    {"MultiCaptureAnywhere", {kProgram, "x", "y", "--multi-capture"}, Mode::agent, {}, true},
    {"UnrecognisedArgumentsAreIgnored", {kProgram, "--verbose", "-m"}, Mode::agent},
    {"OptionsAreCaseSensitive", {kProgram, "--Permissions"}, Mode::agent},
    {"NoEqualsForms", {kProgram, "--print-pdf=/a.pdf"}, Mode::agent},
    {"ExclusiveAudioWinsOverEverything",
     {kProgram, "--permissions", "--clipboard-files-read", "--clipboard-files-write", "--exclusive-audio"},
     Mode::exclusiveAudio},
    {"ExclusiveAudioWinsOverPrintPdf", {kProgram, "--print-pdf", "--exclusive-audio"}, Mode::exclusiveAudio},
    {"ClipboardReadWinsOverWrite", {kProgram, "--clipboard-files-write", "--clipboard-files-read"}, Mode::clipboardRead},
    {"ClipboardWrite", {kProgram, "--clipboard-files-write", "--multi-capture"}, Mode::clipboardWrite},
    {"ClipboardWinsOverPrintPdf", {kProgram, "--print-pdf", "--clipboard-files-write"}, Mode::clipboardWrite},
    {"PrintPdf", {kProgram, "--print-pdf", "/tmp/a b.pdf"}, Mode::printPdf, "/tmp/a b.pdf"},
    {"PrintPdfTakesAnOptionAsItsPath", {kProgram, "--print-pdf", "--permissions"}, Mode::printPdf, "--permissions"},
    {"PrintPdfTakesMultiCaptureAsItsPath",
     {kProgram, "--print-pdf", "--multi-capture"},
     Mode::printPdf,
     "--multi-capture"},
    {"PrintPdfWithoutPathIsAgent", {kProgram, "--print-pdf"}, Mode::agent},
    {"PrintPdfWithTwoMoreIsAgent", {kProgram, "--print-pdf", "/a.pdf", "/b.pdf"}, Mode::agent},
    {"PrintPdfSecondIsAgent", {kProgram, "/a.pdf", "--print-pdf"}, Mode::agent},
    {"FourArgumentsFallThroughToPermissions",
     {kProgram, "--print-pdf", "/a.pdf", "--permissions"},
     Mode::permissions},
    {"PermissionsWinsOverMultiCapture", {kProgram, "--permissions", "--multi-capture"}, Mode::permissions},
    {"PermissionsAfterMultiCapture", {kProgram, "--multi-capture", "--permissions"}, Mode::permissions},
};

INSTANTIATE_TEST_SUITE_P(Options, ModeSelection, ::testing::ValuesIn(kModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
