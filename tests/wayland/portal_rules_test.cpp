// The portal path's own rules, without a portal: the restore token's file
// (where it lives, who may read it, what counts as a token), the portal's
// streams as displays, the bound on the person's answer and what each way a
// request ends means to the agent.

#include "platform/wayland/portal_wayland.hpp"
#include "platform/wayland/restore_token_wayland.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace corvane::platform::wayland {
namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class RestoreTokenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/corvane-token-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    root_ = dir;
    path_ = root_ + "/state/corvane/portal-restore-token";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void put(const std::string& text) {
    std::filesystem::create_directories(root_ + "/state/corvane");
    std::ofstream(path_, std::ios::binary) << text;
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

  std::string root_;
  std::string path_;
};

TEST_F(RestoreTokenFile, LivesInTheStateDirectoryOrUnderHome) {
  {
    ScopedEnv state("XDG_STATE_HOME", "/somewhere/state");
    EXPECT_EQ(restoreTokenPath(), "/somewhere/state/corvane/portal-restore-token");
    // The view-only cast's token lies beside it.
    EXPECT_EQ(viewRestoreTokenPath(), "/somewhere/state/corvane/portal-view-restore-token");
  }
  {
    // A relative state directory is to be ignored, as the XDG rules say.
    ScopedEnv state("XDG_STATE_HOME", "relative");
    ScopedEnv home("HOME", "/home/person");
    EXPECT_EQ(restoreTokenPath(), "/home/person/.local/state/corvane/portal-restore-token");
  }
  {
    ScopedEnv state("XDG_STATE_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(restoreTokenPath(), "");
    EXPECT_FALSE(writeRestoreToken(restoreTokenPath(), "abc"));
    EXPECT_FALSE(readRestoreToken(restoreTokenPath()));
  }
}

TEST_F(RestoreTokenFile, IsWrittenForItsOwnerAloneAndReadBack) {
  EXPECT_FALSE(readRestoreToken(path_));
  ASSERT_TRUE(writeRestoreToken(path_, "4c1d0a6e-88f3-4b5c-9a51-0d7e2f1b3c44"));
  EXPECT_EQ(readRestoreToken(path_), "4c1d0a6e-88f3-4b5c-9a51-0d7e2f1b3c44");
  EXPECT_EQ(modeOf(path_), 0600u);
  EXPECT_EQ(modeOf(root_ + "/state/corvane"), 0700u);
  EXPECT_EQ(modeOf(root_ + "/state"), 0700u);

  // A new token replaces the old one, and no temporary file is left.
  ASSERT_TRUE(writeRestoreToken(path_, "second"));
  EXPECT_EQ(readRestoreToken(path_), "second");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ + "/state/corvane"),
                          std::filesystem::directory_iterator()),
            1);

  // Our directory made wider by someone is narrowed again on the next write.
  chmod((root_ + "/state/corvane").c_str(), 0755);
  ASSERT_TRUE(writeRestoreToken(path_, "third"));
  EXPECT_EQ(modeOf(root_ + "/state/corvane"), 0700u);
}

TEST_F(RestoreTokenFile, AnythingButOneTokenIsNoToken) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {"a token with its newline", "abc-123_x.y\n", "abc-123_x.y"},
      {"a token without newline", "abc", "abc"},
      {"empty", "", std::nullopt},
      {"only a newline", "\n", std::nullopt},
      {"two lines", "abc\ndef\n", std::nullopt},
      {"spaces", "abc def", std::nullopt},
      {"a NUL inside", std::string("ab\0cd", 5), std::nullopt},
      {"control characters", "abc\x1b[31m", std::nullopt},
      {"longer than any token", std::string(257, 'a'), std::nullopt},
      {"a large file", std::string(100000, 'a'), std::nullopt},
  };
  for (const Case& c : cases) {
    put(c.text);
    EXPECT_EQ(readRestoreToken(path_), c.expected) << c.name;
  }
  // Not a token is not written either.
  EXPECT_FALSE(writeRestoreToken(path_, "with space"));
  EXPECT_FALSE(writeRestoreToken(path_, ""));
}

TEST_F(RestoreTokenFile, AFileNotOursAloneIsNoToken) {
  struct Case {
    const char* name;
    mode_t mode;
    bool read;
  };
  const Case cases[] = {
      {"ours alone", 0600, true},
      {"readable by others but ours to write", 0644, true},
      {"writable by the group", 0660, false},
      {"writable by anyone", 0606, false},
  };
  for (const Case& c : cases) {
    put("abc\n");
    ASSERT_EQ(chmod(path_.c_str(), c.mode), 0);
    EXPECT_EQ(readRestoreToken(path_).has_value(), c.read) << c.name;
  }
  put("abc\n");
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  if (geteuid() != 0) GTEST_SKIP() << "only root can give the file to someone else";
  ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(readRestoreToken(path_)) << "another user's file";
  // Our next token replaces it with a file of our own.
  ASSERT_TRUE(writeRestoreToken(path_, "fresh"));
  EXPECT_EQ(readRestoreToken(path_), "fresh");
}

TEST_F(RestoreTokenFile, OnlyARegularFileIsRead) {
  std::filesystem::create_directories(root_ + "/state/corvane");
  std::ofstream(root_ + "/elsewhere") << "abc\n";
  ASSERT_EQ(symlink((root_ + "/elsewhere").c_str(), path_.c_str()), 0);
  EXPECT_FALSE(readRestoreToken(path_)) << "a link";
  // A token written there replaces the link, not what it points at.
  ASSERT_TRUE(writeRestoreToken(path_, "mine"));
  EXPECT_FALSE(std::filesystem::is_symlink(path_));
  EXPECT_EQ(readRestoreToken(path_), "mine");
  std::ifstream target(root_ + "/elsewhere");
  std::string kept;
  std::getline(target, kept);
  EXPECT_EQ(kept, "abc");
  std::filesystem::remove(path_);
  // A pipe nobody writes to: read without waiting for a writer.
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  EXPECT_FALSE(readRestoreToken(path_)) << "a pipe";
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  EXPECT_FALSE(readRestoreToken(path_)) << "a directory";
  // A directory where the file should be: the write fails, nothing breaks.
  EXPECT_FALSE(writeRestoreToken(path_, "abc"));
  // A state "directory" that is a file.
  std::filesystem::remove_all(root_ + "/state");
  std::ofstream(root_ + "/state") << "x";
  EXPECT_FALSE(writeRestoreToken(path_, "abc"));
}

TEST(PortalStreams, BecomeDisplaysPlacedAsThePortalSays) {
  struct Case {
    const char* name;
    std::vector<PortalStream> streams;
    std::vector<std::array<int, 4>> expected;  // x, y, width, height
  };
  const std::vector<Case> cases{
      {"one monitor", {{41, true, 0, 0, 1280, 720}}, {{0, 0, 1280, 720}}},
      {"two side by side", {{41, true, 0, 0, 1280, 720}, {42, true, 1280, 0, 800, 600}},
       {{0, 0, 1280, 720}, {1280, 0, 800, 600}}},
      {"no position: left to right after the placed ones",
       {{41, false, 0, 0, 640, 480}, {42, true, 0, 0, 1280, 720}, {43, false, 0, 0, 800, 600}},
       {{1280, 0, 640, 480}, {0, 0, 1280, 720}, {1920, 0, 800, 600}}},
      {"no size: left out", {{41, true, 0, 0, 0, 0}, {42, true, 10, 0, 640, -1}}, {}},
      {"two at one place: one display", {{41, true, 0, 0, 1280, 720}, {42, true, 0, 0, 1280, 720}},
       {{0, 0, 1280, 720}}},
  };
  for (const Case& c : cases) {
    auto monitors = monitorsOfStreams(c.streams);
    ASSERT_EQ(monitors.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      EXPECT_EQ((std::array<int, 4>{monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height}),
                c.expected[i])
          << c.name << " #" << i;
      EXPECT_EQ(monitors[i].primary, i == 0) << c.name;
    }
  }
  // A display is found again by the stream that shows it, and the same place
  // is the same display in a later session.
  std::vector<PortalStream> streams{{41, true, 0, 0, 1280, 720}, {42, true, 1280, 0, 800, 600}};
  auto monitors = monitorsOfStreams(streams);
  EXPECT_EQ(monitors[1].id, monitorIdOfStream(streams[1]));
  EXPECT_NE(monitors[0].id, monitors[1].id);
  EXPECT_EQ(monitorsOfStreams({{77, true, 1280, 0, 800, 600}})[0].id, monitors[1].id);
}

TEST(PortalAnswer, WaitsTwoMinutesUnlessToldOtherwiseWithinTenMinutes) {
  struct Case {
    const char* given;
    std::chrono::milliseconds expected;
  };
  using std::chrono::milliseconds;
  for (const Case& c : std::vector<Case>{{nullptr, milliseconds(120000)},
                                         {"", milliseconds(120000)},
                                         {"1500", milliseconds(1500)},
                                         {"0", milliseconds(120000)},
                                         {"-5", milliseconds(120000)},
                                         {"12abc", milliseconds(120000)},
                                         {"99999999999", milliseconds(600000)}}) {
    ScopedEnv env("CORVANE_PORTAL_ANSWER_MS", c.given);
    EXPECT_EQ(portalAnswerBound(), c.expected) << (c.given ? c.given : "unset");
  }
}

TEST(PortalAnswer, EachEndMeansWhatTheAgentExpects) {
  struct Case {
    PortalOutcome outcome;
    std::int64_t code;
  };
  for (const Case& c : std::vector<Case>{{PortalOutcome::declined, kStreamErrorUserDeclined},
                                         {PortalOutcome::unanswered, kStreamErrorUserDeclined},
                                         {PortalOutcome::lost, kStreamErrorConnectionInterrupted},
                                         {PortalOutcome::failed, -3802}}) {
    const Failure f = portalFailure(c.outcome, "why");
    EXPECT_EQ(f.domain, kStreamErrorDomain);
    EXPECT_EQ(f.code, c.code) << static_cast<int>(c.outcome);
    EXPECT_FALSE(f.description.empty());
  }
}

}  // namespace
}  // namespace corvane::platform::wayland
