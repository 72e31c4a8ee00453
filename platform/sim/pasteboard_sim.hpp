#pragma once
// A simulated clipboard with mixed contents, a change count, scripted
// failures and a record of what was done to it. One thread at a time.

#include <string>
#include <vector>

#include "platform/pasteboard.hpp"

namespace corvane::platform::sim {

struct PasteboardItem {
  enum class Kind { fileUrl, webUrl, text };
  Kind kind;
  std::string value;  // the path of a file URL, the address of a web URL, the text
  bool operator==(const PasteboardItem&) const = default;
};

inline PasteboardItem fileItem(std::string path) { return {PasteboardItem::Kind::fileUrl, std::move(path)}; }
inline PasteboardItem textItem(std::string text) { return {PasteboardItem::Kind::text, std::move(text)}; }
inline PasteboardItem webItem(std::string url) { return {PasteboardItem::Kind::webUrl, std::move(url)}; }

class SimPasteboard final : public Pasteboard {
 public:
  std::int64_t changeCount() override;
  std::optional<std::vector<std::string>> readFileUrls() override;
  void clearContents() override;
  bool writeFileUrls(const std::vector<std::string>& paths) override;

  // ---- control surface ----
  // What another application copies: replaces the contents and raises the
  // change count.
  void copy(std::vector<PasteboardItem> items);
  const std::vector<PasteboardItem>& items() const { return items_; }

  enum class ReadAnswer { contents, nothing, notAllUrls };
  ReadAnswer readAnswer = ReadAnswer::contents;
  bool refuseWrites = false;

  // Every call that changed or tried to change the clipboard, in order:
  // "clear", "write N".
  std::vector<std::string> changes;

 private:
  std::vector<PasteboardItem> items_;
  std::int64_t changeCount_ = 1;
};

}  // namespace corvane::platform::sim
