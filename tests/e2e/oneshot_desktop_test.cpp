// The clipboard, permission and printing jobs of the real agent binary
// (simulated desktop) over pipes, as the host runs them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::runProcess;
using testing::SpawnOptions;

const std::string agent = CORVANE_BIN_DIR "/CorvaneNativeSim";

// Runs the agent with `args` and `input`; the one line it wrote, parsed, once
// it has ended with status 0 and written nothing else.
json oneLineFrom(std::vector<std::string> args, const std::string& input = "") {
  const auto run = runProcess(agent, input, SpawnOptions{std::move(args), {}}, 5s);
  EXPECT_TRUE(run.exit.has_value() && run.exit->exitedWith(0)) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
  return run.out.empty() ? json() : json::parse(run.out);
}

class Files : public ::testing::Test {
 protected:
  Files() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-e2e-XXXXXX").string();
    dir = ::mkdtemp(pattern.data()) ? pattern : "/tmp";
  }
  ~Files() override {
    std::error_code ignored;
    if (dir != "/tmp") std::filesystem::remove_all(dir, ignored);
  }
  std::string file(const std::string& name, const std::string& contents) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  std::string dir;
};

TEST(PermissionsBinary, ReportsOnlyThePermissionsEvenWithMultiCapture) {
  const json report = oneLineFrom({"--multi-capture", "--permissions"});
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report.size(), 2u);
  EXPECT_TRUE(report["screen"].is_boolean());
  EXPECT_TRUE(report["accessibility"].is_boolean());
}

TEST_F(Files, PrintPdfPrintsAPdfAndRefusesWhatIsNotOne) {
  const std::string pdf = file("doc.pdf", "%PDF-1.4\n%%EOF\n");
  EXPECT_EQ(oneLineFrom({"--print-pdf", pdf}), (json{{"printed", true}}));
  EXPECT_EQ(oneLineFrom({"--print-pdf", dir + "/missing.pdf"}), (json{{"ok", false}}));
  EXPECT_EQ(oneLineFrom({"--print-pdf", file("notes.txt", "plain words\n")}), (json{{"ok", false}}));
}

TEST_F(Files, FourArgumentsWithPrintPdfSecondAreNotAPrintJob) {
  const std::string pdf = file("doc.pdf", "%PDF-1.4\n%%EOF\n");
  // Falls through to the permission report...
  const json report = oneLineFrom({"--print-pdf", pdf, "--permissions"});
  EXPECT_TRUE(report.contains("screen")) << report;
  // ...or to agent mode, which ends quietly with its input.
  const auto run = runProcess(agent, "", SpawnOptions{{"--print-pdf", pdf, "extra"}, {}}, 5s);
  ASSERT_TRUE(run.exit.has_value());
  EXPECT_TRUE(run.exit->exitedWith(0));
  EXPECT_EQ(run.out, "");
}

TEST_F(Files, ClipboardJobsReadAndWriteFileLists) {
  EXPECT_EQ(oneLineFrom({"--clipboard-files-read"}), (json{{"files", json::array()}, {"changeCount", 1}}));
  EXPECT_EQ(oneLineFrom({"--clipboard-files-write"}, json{{"files", {dir}}}.dump() + "\n"), (json{{"ok", true}}));
  EXPECT_EQ(oneLineFrom({"--clipboard-files-write"}, R"({"files":["relative"]})" "\n"), (json{{"ok", false}}));
  EXPECT_EQ(oneLineFrom({"--clipboard-files-write"}, ""), (json{{"ok", false}}));
  // Reading wins when both are asked for.
  EXPECT_TRUE(oneLineFrom({"--clipboard-files-write", "--clipboard-files-read"}, "{}\n").contains("files"));
}

}  // namespace
}  // namespace corvane
