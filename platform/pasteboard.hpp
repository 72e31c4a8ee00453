#pragma once
// The desktop's general clipboard, as far as the agent uses it: lists of
// files, and the change count that tells whether anything was copied since.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::platform {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  // Rises whenever the contents change hands (a copy in any application, a
  // clear by the agent).
  virtual std::int64_t changeCount() = 0;

  // The file-system paths of the file URLs on the clipboard, in clipboard
  // order; items of other kinds (text, web addresses, images) are passed
  // over. Nothing when the clipboard cannot be read, or when what it gives
  // back cannot be taken as file URLs as a whole.
  virtual std::optional<std::vector<std::string>> readFileUrls() = 0;

  // Empties the clipboard and takes it over, so that the next write is all
  // it holds. Where taking the clipboard is itself the write (X11), this
  // does nothing and the write replaces the contents in one step.
  virtual void clearContents() = 0;

  // Adds one file URL per path, in order. False when the clipboard refuses
  // the write; what it then holds is up to the desktop.
  virtual bool writeFileUrls(const std::vector<std::string>& paths) = 0;
};

// The clipboard of the desktop this binary was built for.
std::unique_ptr<Pasteboard> makeSystemPasteboard();

}  // namespace corvane::platform
