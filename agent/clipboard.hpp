#pragma once
// The clipboard jobs: tell the host which files are on the clipboard, or put
// the files the host names there.

#include <cstddef>
#include <string_view>

#include "agent/protocol.hpp"
#include "platform/pasteboard.hpp"

namespace corvane {

// One more than a write accepts, so that the host can tell a list that was
// cut short from one it could have written itself.
inline constexpr std::size_t kMaxClipboardReadFiles = 33;
inline constexpr std::size_t kMaxClipboardWriteFiles = 32;
inline constexpr std::size_t kMaxClipboardRequestBytes = 65536;

// {"files":[paths in clipboard order, at most 33],"changeCount":n}. The count
// is read after the paths, so a copy in between shows as a change next time.
Packet readClipboardFiles(platform::Pasteboard& pasteboard);

// Applies one request line, {"files":[1 to 32 absolute paths of existing
// things]}. True when the files were placed; every refusal leaves the
// clipboard exactly as it was.
bool writeClipboardFiles(platform::Pasteboard& pasteboard, std::string_view request);

// The whole jobs: one result line each, status 0. The write job reads one
// line from `input` and nothing after it; `stop` readable ends its wait as
// the end of input does.
int runClipboardRead(platform::Pasteboard& pasteboard);
int runClipboardWrite(platform::Pasteboard& pasteboard, int input, int stop = -1);

}  // namespace corvane
