// The clipboard jobs of the real agent binary on a private X server, with
// xclip as the other application: what they read from another owner, and
// that what they write stays pasteable after the job has ended, from the
// detached holder or from a clipboard manager.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/connection_x11.hpp"
#include "tests/support/process.hpp"
#include "tests/x11/silent_x_server.hpp"
#include "tests/x11/xvfb.hpp"

namespace corvane {
namespace clipboard_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::runProcess;
using testing::SpawnOptions;

const std::string agent = CORVANE_BIN_DIR "/CorvaneNative";
const std::string xclip = "/usr/bin/xclip";

json jobAnswer(const std::vector<std::string>& args, const std::string& input) {
  const auto run = runProcess(agent, input, SpawnOptions{args, {}}, 10s);
  EXPECT_TRUE(run.exit && run.exit->exitedWith(0)) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
  return json::parse(run.out, nullptr, false);
}
json readJob() { return jobAnswer({"--clipboard-files-read"}, ""); }
json writeJob(const std::vector<std::string>& paths) {
  return jobAnswer({"--clipboard-files-write"}, json{{"files", paths}}.dump() + "\n");
}

// The agents that are children of this test: holders that the server's
// clients left behind come to us, as we are their subreaper. Finished ones
// are reaped on the way.
std::vector<pid_t> holders() {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (line.find("(CorvaneNative)") == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != ::getpid()) continue;
    if (state == 'Z') {
      ::waitpid(pid, nullptr, 0);
      continue;
    }
    found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

// True once no holder of ours runs, within `limit`.
bool noHolderWithin(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holders().empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// True once holder `pid` has ended, within `limit`.
bool goneWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto now = holders();
    if (std::find(now.begin(), now.end(), pid) == now.end()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string link(const std::string& path) {
  std::error_code error;
  return std::filesystem::read_symlink(path, error).string();
}

class ClipboardOnX : public ::testing::Test {
 protected:
  ClipboardOnX() : xvfb_(640, 480) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-clip-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data()) ? pattern : "";
  }
  ~ClipboardOnX() override {
    // Holders are ended by their pid, and only ours.
    for (pid_t pid : holders()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  void SetUp() override {
    ASSERT_TRUE(xvfb_.running());
    ASSERT_FALSE(dir_.empty());
  }

  std::string make(const std::string& name, bool directory = false) {
    const std::string path = dir_ + "/" + name;
    if (directory) {
      std::filesystem::create_directories(path);
    } else {
      std::ofstream(path) << name;
    }
    return path;
  }

  // The window that owns CLIPBOARD now (none when nobody does).
  xcb_window_t owner() {
    platform::x11::Connection conn;
    if (!conn.ok()) return XCB_WINDOW_NONE;
    auto atom = conn.reply<xcb_intern_atom_reply_t>(xcb_intern_atom(conn.get(), 0, 9, "CLIPBOARD"), 2s);
    if (!atom) return XCB_WINDOW_NONE;
    auto reply = conn.reply<xcb_get_selection_owner_reply_t>(xcb_get_selection_owner(conn.get(), atom->atom), 2s);
    return reply ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
  }
  bool ownedBy(const std::string& selection, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    platform::x11::Connection conn;
    auto atom = conn.reply<xcb_intern_atom_reply_t>(
        xcb_intern_atom(conn.get(), 0, static_cast<std::uint16_t>(selection.size()), selection.data()), 2s);
    while (atom && std::chrono::steady_clock::now() < deadline) {
      auto reply = conn.reply<xcb_get_selection_owner_reply_t>(xcb_get_selection_owner(conn.get(), atom->atom), 2s);
      if (reply && reply->owner != XCB_WINDOW_NONE) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Makes `conn`, a client of the test that then answers nothing, the owner
  // of `selection`. Its window, or none.
  static xcb_window_t ownWithoutAnswering(platform::x11::Connection& conn, const std::string& selection) {
    if (!conn.ok()) return XCB_WINDOW_NONE;
    const xcb_window_t window = xcb_generate_id(conn.get());
    if (!conn.check(xcb_create_window_checked(conn.get(), XCB_COPY_FROM_PARENT, window, conn.root(), 0, 0, 1, 1, 0,
                                              XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr))) {
      return XCB_WINDOW_NONE;
    }
    auto atom = conn.reply<xcb_intern_atom_reply_t>(
        xcb_intern_atom(conn.get(), 0, static_cast<std::uint16_t>(selection.size()), selection.data()));
    if (!atom || !conn.check(xcb_set_selection_owner_checked(conn.get(), window, atom->atom, XCB_CURRENT_TIME))) {
      return XCB_WINDOW_NONE;
    }
    return window;
  }

  // xclip owning CLIPBOARD with `data` as `target`, in the foreground so
  // that the test holds its pid; ended with the test.
  ChildProcess& xclipOwns(const std::string& target, const std::string& data) {
    const xcb_window_t before = owner();
    owners_.push_back(std::make_unique<ChildProcess>(
        xclip, SpawnOptions{{"-selection", "clipboard", "-t", target, "-quiet"}, {}}));
    owners_.back()->writeStdin(data);
    owners_.back()->closeStdin();
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (owner() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_NE(owner(), before) << "xclip did not take the clipboard";
    return *owners_.back();
  }

  std::string paste(const std::string& target) {
    const auto run = runProcess(xclip, "", SpawnOptions{{"-selection", "clipboard", "-o", "-t", target}, {}}, 5s);
    EXPECT_TRUE(run.exit && run.exit->exitedWith(0)) << target << ": " << run.err;
    return run.out;
  }

  testing::Xvfb xvfb_;
  std::string dir_;
  std::vector<std::unique_ptr<ChildProcess>> owners_;
};

TEST_F(ClipboardOnX, AnEmptyClipboardOrOneWithOnlyTextHasNoFiles) {
  json read = readJob();
  EXPECT_EQ(read["files"], json::array());
  EXPECT_TRUE(read["changeCount"].is_number_integer());

  xclipOwns("UTF8_STRING", "/tmp is only text here\n");
  read = readJob();
  EXPECT_EQ(read["files"], json::array());
  EXPECT_TRUE(read["changeCount"].is_number_integer());
}

TEST_F(ClipboardOnX, ReadsTheFirst33FilesInTheOwnersOrderFromEitherForm) {
  std::vector<std::string> forty;
  for (int i = 0; i < 40; ++i) forty.push_back("/srv/file-" + std::to_string(39 - i));  // not sorted
  const std::vector<std::string> first33(forty.begin(), forty.begin() + 33);

  std::string uriList = "# from a test\r\n";
  std::string gnome = "copy";
  for (const auto& path : forty) {
    uriList += "file://" + path + "\r\n";
    gnome += "\nfile://" + path;
  }
  xclipOwns("text/uri-list", uriList);
  EXPECT_EQ(readJob()["files"], json(first33));
  xclipOwns("x-special/gnome-copied-files", gnome);
  EXPECT_EQ(readJob()["files"], json(first33));
}

TEST_F(ClipboardOnX, DecodesPercentEncodedAndNonAsciiNamesAndKeepsOnlyLocalFiles) {
  xclipOwns("text/uri-list",
            "file:///tmp/a%20b%25c\r\n"
            "http://example.com/not-a-file\r\n"
            "file:///tmp/%C3%A9t%C3%A9/%E6%97%A5%E6%9C%AC\r\n"
            "file://elsewhere.invalid/tmp/remote\r\n"
            "file://localhost/tmp/raw-\xC3\xBC\r\n");
  EXPECT_EQ(readJob()["files"], json({"/tmp/a b%c", "/tmp/été/日本", "/tmp/raw-ü"}));
}

TEST_F(ClipboardOnX, AnOwnerThatNeverAnswersReadsAsNoFilesAndCanBeReplaced) {
  platform::x11::Connection mute;
  const xcb_window_t window = ownWithoutAnswering(mute, "CLIPBOARD");
  ASSERT_NE(window, xcb_window_t{XCB_WINDOW_NONE});
  ASSERT_EQ(owner(), window);

  const json read = readJob();  // ends: runProcess would have failed it otherwise
  EXPECT_EQ(read["files"], json::array());
  EXPECT_TRUE(read["changeCount"].is_number_integer());

  EXPECT_EQ(writeJob({"/tmp"}), json({{"ok", true}}));
  EXPECT_NE(owner(), window);
  EXPECT_EQ(readJob()["files"], json({"/tmp"}));
}

TEST_F(ClipboardOnX, WrittenFilesStayPasteableInEveryFormAfterTheJobEnded) {
  const std::vector<std::string> paths = {make("plain"), make("with space & 100%"), make("été-日本", true), "/tmp"};
  EXPECT_EQ(writeJob(paths), json({{"ok", true}}));  // the job has ended: runProcess waited for it

  const auto holding = holders();
  ASSERT_EQ(holding.size(), 1u);
  const pid_t holder = holding[0];
  // Detached: its own session, and none of the host's descriptors.
  EXPECT_EQ(::getsid(holder), holder);
  for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(link("/proc/" + std::to_string(holder) + "/fd/" + std::to_string(fd)),
                                           "/dev/null");

  EXPECT_EQ(readJob()["files"], json(paths));
  const std::string targets = paste("TARGETS");
  for (const char* target :
       {"TARGETS", "TIMESTAMP", "MULTIPLE", "text/uri-list", "x-special/gnome-copied-files", "UTF8_STRING"}) {
    EXPECT_NE(targets.find(target), std::string::npos) << target << " in " << targets;
  }
  const std::string uris = "file://" + dir_ + "/plain\r\nfile://" + dir_ + "/with%20space%20%26%20100%25\r\nfile://" +
                           dir_ + "/%C3%A9t%C3%A9-%E6%97%A5%E6%9C%AC\r\nfile:///tmp\r\n";
  EXPECT_EQ(paste("text/uri-list"), uris);
  std::string gnome = "copy";
  for (std::size_t start = 0; start < uris.size();) {
    const auto end = uris.find("\r\n", start);
    gnome += "\n" + uris.substr(start, end - start);
    start = end + 2;
  }
  EXPECT_EQ(paste("x-special/gnome-copied-files"), gnome);
  EXPECT_EQ(paste("UTF8_STRING"), paths[0] + "\n" + paths[1] + "\n" + paths[2] + "\n/tmp");
}

TEST_F(ClipboardOnX, ALaterOwnerTakesOverAndTheHolderEnds) {
  ASSERT_EQ(writeJob({make("mine")}), json({{"ok", true}}));
  ASSERT_EQ(holders().size(), 1u);
  xclipOwns("text/uri-list", "file:///tmp/theirs\r\n");
  EXPECT_TRUE(noHolderWithin(3s));
  EXPECT_EQ(readJob()["files"], json({"/tmp/theirs"}));

  // A second write replaces the first holder the same way.
  ASSERT_EQ(writeJob({make("first")}), json({{"ok", true}}));
  const auto first = holders();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(writeJob({make("second")}), json({{"ok", true}}));
  EXPECT_TRUE(goneWithin(first[0], 3s));
  const auto now = holders();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], first[0]);
  EXPECT_EQ(readJob()["files"], json({dir_ + "/second"}));
}

TEST_F(ClipboardOnX, AClipboardManagerThatNeverAnswersLeavesTheHolderServing) {
  platform::x11::Connection mute;
  ASSERT_NE(ownWithoutAnswering(mute, "CLIPBOARD_MANAGER"), xcb_window_t{XCB_WINDOW_NONE});
  const std::string path = make("still pasteable");
  EXPECT_EQ(writeJob({path}), json({{"ok", true}}));
  EXPECT_EQ(holders().size(), 1u);
  EXPECT_EQ(readJob()["files"], json({path}));
}

TEST_F(ClipboardOnX, TheHolderEndsOnSigterm) {
  // It is forked from the job, whose termination handler it must not keep.
  ASSERT_EQ(writeJob({make("mine")}), json({{"ok", true}}));
  const auto holding = holders();
  ASSERT_EQ(holding.size(), 1u);
  ASSERT_EQ(::kill(holding[0], SIGTERM), 0);
  EXPECT_TRUE(goneWithin(holding[0], 3s));
}

TEST_F(ClipboardOnX, TheHolderEndsWithItsServer) {
  ASSERT_EQ(writeJob({make("mine")}), json({{"ok", true}}));
  ASSERT_EQ(holders().size(), 1u);
  xvfb_.kill();
  EXPECT_TRUE(noHolderWithin(3s));
}

TEST_F(ClipboardOnX, ARefusedWriteLeavesThePreviousClipboardUntouched) {
  ChildProcess& theirs = xclipOwns("text/uri-list", "file:///tmp/theirs\r\n");
  const xcb_window_t before = owner();
  const std::string existing = make("exists");
  for (const auto& request : std::vector<std::string>{
           "", "not json\n", R"({"files":[]})" "\n", R"({"files":")" + existing + "\"}\n",
           json{{"files", {existing, dir_ + "/missing"}}}.dump() + "\n", json{{"files", {"tmp/x"}}}.dump() + "\n"}) {
    EXPECT_EQ(jobAnswer({"--clipboard-files-write"}, request), json({{"ok", false}})) << request;
  }
  EXPECT_EQ(owner(), before);
  EXPECT_FALSE(theirs.waitForExit(0ms).has_value()) << "the owner lost the clipboard";
  EXPECT_TRUE(holders().empty());
  EXPECT_EQ(readJob()["files"], json({"/tmp/theirs"}));
}

TEST_F(ClipboardOnX, TheChangeCountRisesWithEveryChangeOfOwner) {
  const auto count = [] { return readJob()["changeCount"].get<std::int64_t>(); };
  std::vector<std::int64_t> counts{count()};  // nobody owns it
  ASSERT_EQ(writeJob({make("one")}), json({{"ok", true}}));
  counts.push_back(count());
  counts.push_back(count());  // unchanged: the same holder
  ASSERT_EQ(writeJob({make("two")}), json({{"ok", true}}));
  counts.push_back(count());
  // Owners without TIMESTAMP, one after the other (the server often gives
  // the second the first one's window).
  xclipOwns("text/uri-list", "file:///tmp/a\r\n");
  counts.push_back(count());
  counts.push_back(count());
  xclipOwns("text/uri-list", "file:///tmp/b\r\n");
  counts.push_back(count());
  ASSERT_EQ(writeJob({make("three")}), json({{"ok", true}}));
  counts.push_back(count());

  EXPECT_LT(counts[0], counts[1]);
  EXPECT_EQ(counts[1], counts[2]);
  EXPECT_LT(counts[2], counts[3]);
  EXPECT_LT(counts[3], counts[4]);
  EXPECT_EQ(counts[4], counts[5]);
  EXPECT_LT(counts[5], counts[6]);
  EXPECT_LT(counts[6], counts[7]);
}

// xfsettingsd (Xfce's settings daemon) owns CLIPBOARD_MANAGER; it needs a
// session bus, which the test starts privately next to it.
class ClipboardWithManager : public ClipboardOnX {
 protected:
  void SetUp() override {
    ClipboardOnX::SetUp();
    if (::access("/usr/bin/xfsettingsd", X_OK) != 0) GTEST_SKIP() << "xfsettingsd is not installed";
    const std::string socket = dir_ + "/bus";
    bus_ = std::make_unique<ChildProcess>(
        "/usr/bin/dbus-daemon",
        SpawnOptions{{"--session", "--nofork", "--print-address=1", "--address=unix:path=" + socket}, {}});
    const auto address = bus_->readStdoutLine(5s);
    ASSERT_TRUE(address.has_value()) << bus_->stderrText();
    const std::string home = dir_ + "/home";
    std::filesystem::create_directories(home);
    manager_ = std::make_unique<ChildProcess>(
        "/usr/bin/xfsettingsd",
        SpawnOptions{{"--disable-wm-check"},
                     {"DBUS_SESSION_BUS_ADDRESS=" + *address, "NO_AT_BRIDGE=1", "HOME=" + home,
                      "XDG_CONFIG_HOME=" + home + "/config", "XDG_CACHE_HOME=" + home + "/cache",
                      "XDG_DATA_HOME=" + home + "/data"}});
    ASSERT_TRUE(ownedBy("CLIPBOARD_MANAGER", 10s)) << manager_->stderrText();
  }
  void TearDown() override {
    // The manager first, then its bus (which takes the settings store it
    // started along when it goes).
    if (manager_) manager_->kill(SIGTERM), manager_->waitForExit(5s);
    if (bus_) bus_->kill(SIGTERM), bus_->waitForExit(5s);
  }

  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> manager_;
};

TEST_F(ClipboardWithManager, TheJobHandsTheFilesOverAndLeavesNoProcessBehind) {
  const std::int64_t before = readJob()["changeCount"];
  const std::vector<std::string> paths = {make("kept by the manager"), make("é", true)};
  ASSERT_EQ(writeJob(paths), json({{"ok", true}}));
  EXPECT_TRUE(holders().empty());

  EXPECT_EQ(readJob()["files"], json(paths));
  EXPECT_GT(readJob()["changeCount"].get<std::int64_t>(), before);
  EXPECT_EQ(paste("text/uri-list"),
            "file://" + dir_ + "/kept%20by%20the%20manager\r\nfile://" + dir_ + "/%C3%A9\r\n");
  EXPECT_EQ(paste("UTF8_STRING"), paths[0] + "\n" + paths[1]);

  // And a later write replaces what the manager keeps.
  ASSERT_EQ(writeJob({"/tmp"}), json({{"ok", true}}));
  EXPECT_TRUE(holders().empty());
  EXPECT_EQ(readJob()["files"], json({"/tmp"}));
}

// A server that lets the jobs connect and then says nothing: each gives its
// refusing answer after its bounded wait, and nothing stays behind.
TEST(ClipboardOnSilentX, BothJobsGiveTheRefusingAnswer) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  testing::SilentXServer server;
  ASSERT_TRUE(server.running());
  ::setenv("DISPLAY", server.display().c_str(), 1);

  EXPECT_EQ(readJob(), json({{"files", json::array()}, {"changeCount", 0}}));
  EXPECT_EQ(writeJob({"/tmp"}), json({{"ok", false}}));
  EXPECT_GE(server.clients(), 2);
  EXPECT_TRUE(noHolderWithin(2s));

  ::setenv("DISPLAY", ":65000", 1);  // and no server at all
  EXPECT_EQ(readJob(), json({{"files", json::array()}, {"changeCount", 0}}));
  EXPECT_EQ(writeJob({"/tmp"}), json({{"ok", false}}));
  EXPECT_TRUE(noHolderWithin(2s));
}

}  // namespace
}  // namespace clipboard_test
}  // namespace corvane
