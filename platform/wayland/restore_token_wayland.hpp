#pragma once
// The desktop portal's restore tokens: what lets a later start share the same
// screens (and input) without asking the person again. There are two, one
// for remote-desktop sessions and one for view-only screen casts, since the
// portal hands each kind its own. A token is a capability, so it lives in a
// file only its owner can read (0600 in a 0700 directory under the XDG state
// directory), is replaced atomically, is read with suspicion (anything odd,
// or a file that is not ours alone, counts as no token) and never appears in
// a log.

#include <optional>
#include <string>

namespace corvane::platform::wayland {

// $XDG_STATE_HOME/corvane/portal-restore-token, or
// ~/.local/state/corvane/portal-restore-token; empty when neither the state
// directory nor a home is known.
std::string restoreTokenPath();
// The view-only screen cast's token beside it: portal-view-restore-token.
std::string viewRestoreTokenPath();

// The token in `path`, or none when the file is missing, not a regular file,
// not owned by us, writable by anyone else, too large, or holds anything but
// one token.
std::optional<std::string> readRestoreToken(const std::string& path);

// Writes `token` to `path` through a temporary file and a rename, making the
// directory (0700) when needed. False when it could not be written; a
// failure leaves the previous file as it was.
bool writeRestoreToken(const std::string& path, const std::string& token);

// Whether `token` looks like one the portal hands out: 1 to 256 characters of
// letters, digits, '-', '_' and '.'.
bool plausibleRestoreToken(const std::string& token);

}  // namespace corvane::platform::wayland
