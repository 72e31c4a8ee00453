#include "agent/clipboard.hpp"

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "agent/bounded_line_reader.hpp"
#include "agent/modes.hpp"
#include "agent/termination_signals.hpp"

namespace corvane {
namespace {

// Something (file, directory, device) is there. A path holding a NUL byte
// names nothing: the file system would see only the part before it, which is
// not what the host asked for.
bool existsAt(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat status;
  return ::stat(path.c_str(), &status) == 0;
}

// A path the result line can carry. Linux file names are bytes, and one that
// is not UTF-8 (a Latin-1 name copied in a file manager) cannot be written as
// a JSON string: the writer refuses the whole line, which would leave the job
// without its one answer and hide every other file.
bool reportable(const std::string& path) {
  thread_local std::string scratch;
  return serialisePacket(Packet(path), scratch);
}

}  // namespace

Packet readClipboardFiles(platform::Pasteboard& pasteboard) {
  Packet files = Packet::array();
  if (auto paths = pasteboard.readFileUrls()) {
    for (const std::string& path : *paths) {
      if (files.size() == kMaxClipboardReadFiles) break;
      if (reportable(path)) files.push_back(path);
    }
  }
  const auto changeCount = pasteboard.changeCount();
  return {{"files", std::move(files)}, {"changeCount", changeCount}};
}

bool writeClipboardFiles(platform::Pasteboard& pasteboard, std::string_view request) {
  if (request.size() > kMaxClipboardRequestBytes) return false;
  const Packet parsed = parseJsonText(request);
  if (!parsed.is_object()) return false;

  const auto files = parsed.find("files");
  if (files == parsed.end() || !files->is_array()) return false;
  if (files->empty() || files->size() > kMaxClipboardWriteFiles) return false;

  std::vector<std::string> paths;
  for (const auto& entry : *files) {
    if (!entry.is_string()) return false;
    paths.push_back(entry.get<std::string>());
  }
  for (const auto& path : paths) {
    if (path.empty() || path.front() != '/' || !existsAt(path)) return false;
  }

  // Every check has passed: only now does the clipboard change.
  pasteboard.clearContents();
  return pasteboard.writeFileUrls(paths);
}

int runClipboardRead(platform::Pasteboard& pasteboard) {
  emitPacket(readClipboardFiles(pasteboard));
  return 0;
}

int runClipboardWrite(platform::Pasteboard& pasteboard, int input, int stop) {
  BoundedLineReader reader(input, kMaxClipboardRequestBytes, stop);
  std::string line;
  const bool ok = reader.next(line) == BoundedLineReader::Status::line && writeClipboardFiles(pasteboard, line);
  emitPacket({{"ok", ok}});
  return 0;
}

int runClipboardReadMode() {
  auto pasteboard = platform::makeSystemPasteboard();
  return runClipboardRead(*pasteboard);
}

int runClipboardWriteMode() {
  auto pasteboard = platform::makeSystemPasteboard();
  return runClipboardWrite(*pasteboard, STDIN_FILENO, terminationFd());
}

}  // namespace corvane
