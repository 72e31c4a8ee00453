#pragma once
// Owning CLIPBOARD for a list of files beyond the end of the job that put it
// there. An X selection lives only as long as its owner's connection, so a
// one-shot job cannot own it itself: it starts a detached holder process that
// takes the selection and answers paste requests until another client takes
// the selection over. When a clipboard manager runs, the holder hands the
// contents to it instead (SAVE_TARGETS) and ends at once.

#include <chrono>
#include <string>
#include <vector>

namespace corvane::platform::x11 {

// What a paste of the files can be given, in each form the holder offers.
struct ClipboardFiles {
  std::string uriList;           // text/uri-list
  std::string gnomeCopiedFiles;  // x-special/gnome-copied-files, a copy
  std::string text;              // UTF8_STRING: the paths, one a line
};
ClipboardFiles clipboardFilesFromPaths(const std::vector<std::string>& paths);

// How long the job waits for the holder's word before it gives up on it
// (and ends it): ownership and a hand-over take a few round trips each.
inline constexpr std::chrono::milliseconds kHolderAnswerLimit{8000};
// The bound on each of the holder's own waits on the server and on clients.
inline constexpr std::chrono::milliseconds kHolderStepLimit{2000};

// Starts the holder for `files` on the display of this process and waits for
// it to own the selection. True once CLIPBOARD is owned, by the holder or by
// the clipboard manager it handed the files to; false when it was not taken
// (no server, a server that does not answer, a refused ownership), in which
// case no holder is left running and the clipboard is as it was.
// The calling process must have no other threads.
bool placeFilesOnClipboard(const ClipboardFiles& files);

}  // namespace corvane::platform::x11
