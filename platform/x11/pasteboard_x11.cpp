// File lists on the X clipboard need a selection owner that outlives this
// one-shot process, which this backend does not provide yet; until it does,
// the clipboard answers as one that cannot be read or written.

#include "platform/pasteboard.hpp"

namespace corvane::platform {

namespace {
class X11Pasteboard final : public Pasteboard {
 public:
  std::int64_t changeCount() override { return 0; }
  std::optional<std::vector<std::string>> readFileUrls() override { return std::nullopt; }
  void clearContents() override {}
  bool writeFileUrls(const std::vector<std::string>& /*paths*/) override { return false; }
};
}  // namespace

std::unique_ptr<Pasteboard> makeSystemPasteboard() { return std::make_unique<X11Pasteboard>(); }

}  // namespace corvane::platform
