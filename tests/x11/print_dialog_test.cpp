// The printing job of the real agent binary on a private X server, with
// xdotool as the person at the dialog: printing to a file through GTK's
// "Print to File" (no print server needed), cancelling, files that are no
// PDF, and servers that are missing, silent from the start or that stop
// answering while the dialog is up.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/agent/oneshot/temp_dir.hpp"
#include "tests/support/process.hpp"
#include "tests/x11/silent_x_server.hpp"
#include "tests/x11/test_pdf.hpp"
#include "tests/x11/xvfb.hpp"

namespace corvane {
namespace print_dialog_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::SpawnOptions;

const std::string agent = CORVANE_BIN_DIR "/CorvaneNative";

class PrintJob : public ::testing::Test {
 protected:
  PrintJob() {
    // "Print to File" writes output.pdf to the documents folder of the
    // user's folders (or else to the working directory).
    std::filesystem::create_directories(home + "/.config");
    std::filesystem::create_directories(home + "/Documents");
    std::ofstream(home + "/.config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
    // The dialog's Preview hands its files to this command instead of a
    // viewer that may or may not be installed.
    std::filesystem::create_directories(home + "/.config/gtk-3.0");
    std::ofstream(home + "/.config/gtk-3.0/settings.ini") << "[Settings]\ngtk-print-preview-command=rm -f %f %s\n";
    // An A4 page with ink at its top left, and a landscape page twice A4's
    // size whose left quarter is inked: printed on portrait paper, that page
    // must be turned (the ink then lies along the paper's bottom edge) and
    // scaled down (else the ink lies off the paper).
    EXPECT_TRUE(testing::writeTestPdf(pdf, {{595, 842, {{50, 50, 200, 100}}}, {1684, 1190, {{0, 0, 421, 1190}}}}));
  }

  // The job on `display`, with a home of its own, where GTK keeps its
  // settings and "Print to File" writes ~/Documents/output.pdf.
  std::unique_ptr<ChildProcess> start(const std::string& path, const std::string& display) {
    return std::make_unique<ChildProcess>(
        agent, SpawnOptions{{"--print-pdf", path},
                            {"DISPLAY=" + display, "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                             "XDG_DATA_HOME=" + home + "/.local/share", "XDG_CACHE_HOME=" + home + "/.cache",
                             "GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=1"}});
  }

  // The one line the job wrote, once it has ended with status 0 and written
  // nothing else, not even to its standard error (the dialog's toolkit
  // included).
  static json answer(ChildProcess& job, std::chrono::milliseconds limit = 10s) {
    const auto line = job.readStdoutLine(limit);
    if (!line) return json();
    const auto exit = job.waitForExit(5s);
    EXPECT_TRUE(exit && exit->exitedWith(0));
    EXPECT_EQ(job.readStdoutToEnd(1s), "");
    EXPECT_EQ(job.stderrText(), "");
    return json::parse(*line, nullptr, false);
  }

  // Waits until the print dialog is on the server.
  bool dialogShown(testing::Xvfb& xvfb, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (xvfb.run({"xdotool", "search", "--name", "^Print$"}) == 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  testing::TempDir dir;
  const std::string home = dir.path + "/home";
  const std::string pdf = dir.path + "/two pages.pdf";
  const std::string output = home + "/Documents/output.pdf";
};

// The keys go to the focused window: the pointer rests outside the dialog
// (it opens at the top left), so only a dialog that took the focus hears them.
class PrintDialog : public PrintJob {
 protected:
  PrintDialog() { xvfb.run({"xdotool", "mousemove", "1270", "1010"}); }
  testing::Xvfb xvfb{1280, 1024};
};

TEST_F(PrintDialog, PrintingToAFileWritesEveryPageTurnedAndScaledToThePaper) {
  auto job = start(pdf, xvfb.display());
  ASSERT_TRUE(dialogShown(xvfb)) << job->stderrText();
  // Down picks "Print to File", the only printer without a print server;
  // Return prints to it.
  EXPECT_EQ(xvfb.run({"xdotool", "key", "--delay", "100", "Down", "Return"}), 0);
  EXPECT_EQ(answer(*job, 20s), (json{{"printed", true}}));

  ASSERT_TRUE(std::filesystem::exists(output));
  const auto info = testing::runProcess("/usr/bin/pdfinfo", "", SpawnOptions{{output}, {}});
  EXPECT_NE(info.out.find("Pages:           2\n"), std::string::npos) << info.out;

  const auto page = testing::renderPdfPage(output, 2);
  ASSERT_TRUE(page.has_value());
  EXPECT_LT(page->width, page->height);  // portrait paper
  // The inked quarter fills the bottom of the printable area from side to
  // side; the rest is blank.
  for (double x : {0.1, 0.5, 0.9}) EXPECT_LT(page->at(x, 0.88), 64) << x;
  for (double y : {0.1, 0.4, 0.65}) EXPECT_GT(page->at(0.5, y), 192) << y;
}

TEST_F(PrintDialog, EscapeCancelsAndNothingIsPrinted) {
  auto job = start(pdf, xvfb.display());
  ASSERT_TRUE(dialogShown(xvfb)) << job->stderrText();
  EXPECT_EQ(xvfb.run({"xdotool", "key", "Escape"}), 0);
  EXPECT_EQ(answer(*job), (json{{"printed", false}}));
  EXPECT_FALSE(std::filesystem::exists(output));
}

TEST_F(PrintDialog, APreviewIsNotAPrint) {
  auto job = start(pdf, xvfb.display());
  ASSERT_TRUE(dialogShown(xvfb)) << job->stderrText();
  // Alt+V is the dialog's Preview button.
  EXPECT_EQ(xvfb.run({"xdotool", "key", "--delay", "100", "Down", "alt+v"}), 0);
  EXPECT_EQ(answer(*job), (json{{"printed", false}}));
  EXPECT_FALSE(std::filesystem::exists(output));
}

TEST_F(PrintDialog, AServerThatStopsAnsweringWhileTheDialogIsUpEndsTheJob) {
  auto job = start(pdf, xvfb.display());
  ASSERT_TRUE(dialogShown(xvfb)) << job->stderrText();
  xvfb.stop();
  EXPECT_EQ(answer(*job, 10s), (json{{"ok", false}}));
  xvfb.resume();
}

TEST_F(PrintDialog, AServerThatGoesAwayWhileTheDialogIsUpEndsTheJob) {
  auto job = start(pdf, xvfb.display());
  ASSERT_TRUE(dialogShown(xvfb)) << job->stderrText();
  xvfb.kill();
  EXPECT_EQ(answer(*job, 10s), (json{{"ok", false}}));
}

TEST_F(PrintDialog, WhatIsNoPdfIsRefusedWithoutADialog) {
  const std::string paths[] = {dir.path + "/missing.pdf", dir.file("notes.txt", "plain words\n"), dir.path};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    auto job = start(path, xvfb.display());
    EXPECT_EQ(answer(*job), (json{{"ok", false}}));
  }
  EXPECT_NE(xvfb.run({"xdotool", "search", "--name", "^Print$"}), 0);
}

TEST_F(PrintJob, NoServerIsRefusedAtOnce) {
  auto job = start(pdf, ":65000");
  EXPECT_EQ(answer(*job, 3s), (json{{"ok", false}}));
}

TEST_F(PrintJob, ASilentServerIsRefusedWithinTheProbesBound) {
  testing::SilentXServer silent;
  ASSERT_TRUE(silent.running());
  auto job = start(pdf, silent.display());
  EXPECT_EQ(answer(*job, 10s), (json{{"ok", false}}));
  EXPECT_GE(silent.clients(), 1);
}

}  // namespace
}  // namespace print_dialog_test
}  // namespace corvane
