#pragma once
// The text forms in which X clients hand each other lists of files:
// text/uri-list (one URI a line) and x-special/gnome-copied-files (a "copy"
// or "cut" line, then one URI a line). Pure functions, no server involved.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform::x11 {

// The local paths of the file URIs in a text/uri-list, in order, at most
// `limit`. Comment lines, blank lines, other schemes and file URIs of other
// hosts are passed over; so is a URI whose decoded path holds a NUL byte or
// does not start with "/". `truncated` says the text was cut short by its
// sender's size limit: its last, possibly partial, line is then not trusted.
std::vector<std::string> pathsFromUriList(std::string_view text, std::size_t limit, bool truncated = false);

// The same for x-special/gnome-copied-files: the first line names the
// operation and is skipped.
std::vector<std::string> pathsFromGnomeCopiedFiles(std::string_view text, std::size_t limit, bool truncated = false);

// One local path as a file URI: every byte but the unreserved characters and
// "/" is percent-encoded, so any name (spaces, "%", "#", non-ASCII) comes
// back out of the decoder unchanged.
std::string fileUriFromPath(std::string_view path);

// "file:///a\r\nfile:///b\r\n", the line ends the URI list format asks for.
std::string uriListFromPaths(const std::vector<std::string>& paths);
// "copy\nfile:///a\nfile:///b", as file managers write it.
std::string gnomeCopiedFilesFromPaths(const std::vector<std::string>& paths);
// The paths themselves, one a line, for applications that only take text.
std::string textFromPaths(const std::vector<std::string>& paths);

}  // namespace corvane::platform::x11
