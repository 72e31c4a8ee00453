#include "platform/wayland/restore_token_wayland.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

namespace corvane::platform::wayland {

namespace {

constexpr std::size_t kLongestToken = 256;
// A file larger than this is not ours, whatever it holds.
constexpr off_t kLargestFile = 4096;

std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Makes `dir` and its missing parents. Directories we make are 0700; the
// last one (ours) is set to 0700 even when it was there already.
bool makeDirectory(const std::string& dir, bool ours) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return false;
    if (ours && st.st_uid == geteuid() && (st.st_mode & 077) != 0) return chmod(dir.c_str(), 0700) == 0;
    return !ours || st.st_uid == geteuid();
  }
  if (errno != ENOENT) return false;
  if (dir != "/" && !makeDirectory(parentOf(dir), false)) return false;
  return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

bool plausibleRestoreToken(const std::string& token) {
  if (token.empty() || token.size() > kLongestToken) return false;
  for (char c : token) {
    const bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
    if (!fine) return false;
  }
  return true;
}

namespace {

std::string stateFile(const char* name) {
  std::string base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = std::string(home) + "/.local/state";
  } else {
    return {};
  }
  return base + "/corvane/" + name;
}

}  // namespace

std::string restoreTokenPath() { return stateFile("portal-restore-token"); }
std::string viewRestoreTokenPath() { return stateFile("portal-view-restore-token"); }

std::optional<std::string> readRestoreToken(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  // Someone else's file, or one someone else could have written, may hold a
  // token that is not what our person allowed.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0 &&
      st.st_size <= kLargestFile) {
    char buffer[kLargestFile + 1];
    std::size_t total = 0;
    ssize_t n = 0;
    while (total < sizeof buffer && (n = read(fd, buffer + total, sizeof buffer - total)) > 0) {
      total += static_cast<std::size_t>(n);
    }
    // A file that grew past the bound while we read is not trusted either.
    if (n >= 0 && total <= static_cast<std::size_t>(kLargestFile)) text.assign(buffer, total);
  }
  close(fd);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!plausibleRestoreToken(text)) return std::nullopt;
  return text;
}

bool writeRestoreToken(const std::string& path, const std::string& token) {
  if (path.empty() || !plausibleRestoreToken(token)) return false;
  if (!makeDirectory(parentOf(path), true)) return false;
  std::random_device random;
  const std::string temporary = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(random());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const std::string text = token + "\n";
  bool ok = fchmod(fd, 0600) == 0;
  std::size_t written = 0;
  while (ok && written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temporary.c_str());
  return ok;
}

}  // namespace corvane::platform::wayland
