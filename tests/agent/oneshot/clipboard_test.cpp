#include "agent/clipboard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/pasteboard_sim.hpp"
#include "tests/agent/oneshot/output_capture.hpp"
#include "tests/agent/oneshot/pipe.hpp"
#include "tests/agent/oneshot/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using platform::sim::fileItem;
using platform::sim::PasteboardItem;
using platform::sim::SimPasteboard;
using platform::sim::textItem;
using platform::sim::webItem;

std::string requestFor(const std::vector<std::string>& paths) { return json{{"files", paths}}.dump(); }

// The request for `paths`, padded with an ignored key to exactly `bytes` bytes.
std::string requestOfLength(const std::vector<std::string>& paths, std::size_t bytes) {
  const std::string head = R"({"pad":")";
  const std::string tail = R"(","files":)" + json(paths).dump() + "}";
  return head + std::string(bytes - head.size() - tail.size(), ' ') + tail;
}

class ClipboardFiles : public ::testing::Test {
 protected:
  ClipboardFiles() {
    for (int i = 0; i < 40; ++i) files.push_back(dir.file("file-" + std::to_string(i) + ".txt"));
    pasteboard.copy({textItem("earlier text")});
  }

  // The clipboard has not been touched since the fixture set it up.
  void expectUntouched() {
    EXPECT_THAT(pasteboard.changes, ::testing::IsEmpty());
    EXPECT_EQ(pasteboard.items(), std::vector<PasteboardItem>{textItem("earlier text")});
    EXPECT_EQ(pasteboard.changeCount(), 2);
  }

  testing::TempDir dir;
  std::vector<std::string> files;
  SimPasteboard pasteboard;
};

TEST_F(ClipboardFiles, ReadingAClipboardWithoutFilesListsNone) {
  SimPasteboard empty;
  EXPECT_EQ(readClipboardFiles(empty), (json{{"files", json::array()}, {"changeCount", 1}}));
  EXPECT_EQ(readClipboardFiles(pasteboard), (json{{"files", json::array()}, {"changeCount", 2}}));
}

TEST_F(ClipboardFiles, ReadingPassesOverItemsThatAreNotFiles) {
  pasteboard.copy({textItem("a"), fileItem("/b/one"), webItem("https://example.com/x"), fileItem("/b/two")});
  EXPECT_EQ(readClipboardFiles(pasteboard), (json{{"files", {"/b/one", "/b/two"}}, {"changeCount", 3}}));
}

TEST_F(ClipboardFiles, ReadingFortyFilesListsTheFirstThirtyThreeInOrder) {
  std::vector<PasteboardItem> items;
  for (const auto& file : files) items.push_back(fileItem(file));
  pasteboard.copy(items);
  const json read = readClipboardFiles(pasteboard);
  EXPECT_EQ(read["files"], json(std::vector<std::string>(files.begin(), files.begin() + 33)));
}

TEST_F(ClipboardFiles, AnUnreadableClipboardReadsAsNoFiles) {
  pasteboard.copy({fileItem("/b/one")});
  for (auto answer : {SimPasteboard::ReadAnswer::nothing, SimPasteboard::ReadAnswer::notAllUrls}) {
    pasteboard.readAnswer = answer;
    EXPECT_EQ(readClipboardFiles(pasteboard), (json{{"files", json::array()}, {"changeCount", 3}}));
  }
}

TEST_F(ClipboardFiles, ReadingLeavesOutOnlyPathsThatAreNotUtf8AndStillAnswers) {
  // File names are bytes; the result line is JSON. Each bad name sits
  // between two good ones, and the job must still print its one line.
  const std::vector<std::string> bad = {
      "/tmp/caf\xE9",          // Latin-1
      "/tmp/\xC0\xAF",         // an overlong "/"
      "/tmp/\xED\xA0\x80",     // a UTF-16 surrogate
      "/tmp/\xE2\x82",         // cut short
      "/tmp/\xF4\x90\x80\x80",  // past U+10FFFF
  };
  const std::vector<std::string> good = {"/tmp/caf\xC3\xA9", "/tmp/\xE2\x82\xAC", "/tmp/\xF0\x9F\x98\x80"};
  std::vector<PasteboardItem> items;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < bad.size(); ++i) {
    items.push_back(fileItem(good[i % good.size()]));
    items.push_back(fileItem(bad[i]));
    expected.push_back(good[i % good.size()]);
  }
  items.push_back(fileItem(files[0]));
  expected.push_back(files[0]);
  pasteboard.copy(items);

  testing::OutputCapture capture;
  EXPECT_EQ(runClipboardRead(pasteboard), 0);
  const auto lines = capture.objects();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["files"], json(expected));
  EXPECT_EQ(lines[0]["changeCount"], 3);
}

TEST_F(ClipboardFiles, PathsLeftOutDoNotTakeUpTheThirtyThreePlaces) {
  std::vector<PasteboardItem> items;
  for (int i = 0; i < 5; ++i) items.push_back(fileItem("/tmp/bad-\xFF" + std::to_string(i)));
  for (const auto& file : files) items.push_back(fileItem(file));
  pasteboard.copy(items);
  EXPECT_EQ(readClipboardFiles(pasteboard)["files"], json(std::vector<std::string>(files.begin(), files.begin() + 33)));
}

class MockPasteboard : public platform::Pasteboard {
 public:
  MOCK_METHOD(std::int64_t, changeCount, (), (override));
  MOCK_METHOD(std::optional<std::vector<std::string>>, readFileUrls, (), (override));
  MOCK_METHOD(void, clearContents, (), (override));
  MOCK_METHOD(bool, writeFileUrls, (const std::vector<std::string>&), (override));
};

TEST(ClipboardRead, ReadsTheChangeCountOnlyAfterThePaths) {
  // A copy that lands between the two reads then shows as a change next time,
  // instead of hiding behind a count that already covers it.
  MockPasteboard pasteboard;
  ::testing::InSequence inOrder;
  EXPECT_CALL(pasteboard, readFileUrls()).WillOnce(::testing::Return(std::vector<std::string>{"/x"}));
  EXPECT_CALL(pasteboard, changeCount()).WillOnce(::testing::Return(9));
  EXPECT_EQ(readClipboardFiles(pasteboard), (json{{"files", {"/x"}}, {"changeCount", 9}}));
}

TEST_F(ClipboardFiles, WritingOneDirectoryPutsExactlyThatOnTheClipboard) {
  EXPECT_TRUE(writeClipboardFiles(pasteboard, requestFor({dir.path})));
  EXPECT_EQ(pasteboard.items(), std::vector<PasteboardItem>{fileItem(dir.path)});
  EXPECT_THAT(pasteboard.changes, ::testing::ElementsAre("clear", "write 1"));
}

TEST_F(ClipboardFiles, WritingThirtyTwoFilesKeepsTheirOrderAndIgnoresOtherKeys) {
  std::vector<std::string> paths(files.rbegin(), files.rbegin() + 32);
  EXPECT_TRUE(writeClipboardFiles(pasteboard, json{{"why", "drop"}, {"files", paths}, {"n", 1}}.dump()));
  std::vector<PasteboardItem> expected;
  for (const auto& path : paths) expected.push_back(fileItem(path));
  EXPECT_EQ(pasteboard.items(), expected);
}

TEST_F(ClipboardFiles, EveryRefusedRequestLeavesTheClipboardUntouched) {
  const std::string missing = dir.path + "/not-there";
  std::vector<std::string> thirtyThree(files.begin(), files.begin() + 33);
  const std::string requests[] = {
      "",
      "not json",
      "\"files\"",
      requestFor({}),
      requestFor(thirtyThree),
      R"({"files":")" + files[0] + R"("})",
      R"({"files":null})",
      R"({"file":[")" + files[0] + R"("]})",
      json::array({json{{"files", {files[0]}}}}).dump(),
      json{{"files", {json(files[0]), json(5)}}}.dump(),
      json{{"files", {json(files[0]), json::array({files[1]})}}}.dump(),
      requestFor({"tmp/x"}),
      requestFor({"~/x"}),
      requestFor({""}),
      requestFor({missing}),
      requestFor({files[0], files[1], missing}),
      requestFor({files[0], "relative/after/good/ones"}),
      requestFor({files[0] + std::string(1, '\0') + "ignored"}),
      "{\"files\":[\"/tmp\xff\"]}",
      requestOfLength({files[0]}, 65537),
      requestFor({files[0]}) + std::string(1, '\0') + " garbage",
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.substr(0, 120));
    EXPECT_FALSE(writeClipboardFiles(pasteboard, request));
    expectUntouched();
  }
}

TEST_F(ClipboardFiles, ARefusedWriteAfterTheClearLeavesTheClipboardEmpty) {
  pasteboard.refuseWrites = true;
  EXPECT_FALSE(writeClipboardFiles(pasteboard, requestFor({files[0]})));
  EXPECT_THAT(pasteboard.items(), ::testing::IsEmpty());
}

// The whole write job, reading its request from a pipe.
class ClipboardWriteJob : public ClipboardFiles {
 protected:
  json run(const std::string& input) {
    testing::OutputCapture capture;
    testing::Pipe pipe;
    pipe.write(input);
    pipe.closeWriteEnd();
    EXPECT_EQ(runClipboardWrite(pasteboard, pipe.readEnd), 0);
    auto lines = capture.objects();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? json() : lines.front();
  }
};

TEST_F(ClipboardWriteJob, AnEmptyInputOrALineThatIsNotJsonAnswersNotOk) {
  EXPECT_EQ(run(""), (json{{"ok", false}}));
  EXPECT_EQ(run("\n"), (json{{"ok", false}}));
  EXPECT_EQ(run("files please\n"), (json{{"ok", false}}));
  expectUntouched();
}

TEST_F(ClipboardWriteJob, ReadsOnlyTheFirstLine) {
  EXPECT_EQ(run("not json\n" + requestFor({files[0]}) + "\n"), (json{{"ok", false}}));
  expectUntouched();
  EXPECT_EQ(run(requestFor({files[0]}) + "\r\nnot json\n"), (json{{"ok", true}}));
  EXPECT_EQ(pasteboard.items(), std::vector<PasteboardItem>{fileItem(files[0])});
}

TEST_F(ClipboardWriteJob, ARequestOf65536BytesIsTakenAndOneOf65537IsNot) {
  EXPECT_EQ(run(requestOfLength({files[3]}, 65537) + "\n"), (json{{"ok", false}}));
  expectUntouched();
  const std::string longest = requestOfLength({files[3]}, 65536);
  ASSERT_EQ(longest.size(), 65536u);
  EXPECT_EQ(run(longest + "\n"), (json{{"ok", true}}));
  EXPECT_EQ(pasteboard.items(), std::vector<PasteboardItem>{fileItem(files[3])});
}

TEST_F(ClipboardWriteJob, AReadAfterAWriteShowsTheWrittenFilesAndAHigherChangeCount) {
  const json before = readClipboardFiles(pasteboard);
  EXPECT_EQ(run(requestFor({files[7], dir.path, files[2]})), (json{{"ok", true}}));

  testing::OutputCapture capture;
  EXPECT_EQ(runClipboardRead(pasteboard), 0);
  const auto lines = capture.objects();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["files"], json({files[7], dir.path, files[2]}));
  EXPECT_GT(lines[0]["changeCount"].get<std::int64_t>(), before["changeCount"].get<std::int64_t>());
  EXPECT_FALSE(lines[0].contains("type"));
}

}  // namespace
}  // namespace corvane
