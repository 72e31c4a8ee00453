// The X clipboard is the CLIPBOARD selection: whoever owns it is asked for
// its contents in the form the reader wants. Files travel as text/uri-list
// (or x-special/gnome-copied-files); reading keeps the local file URIs.
//
// The change count is the X server time at which the present owner took the
// selection, which every owner that offers the TIMESTAMP target tells (ICCCM
// asks for it; GTK, Qt and our own holder do). For an owner that does not,
// or when nobody owns CLIPBOARD, it is the server time at which a reader
// first saw that owner with those contents: the first reader records (owner
// window, a hash of the targets and of the file list, time) on the root
// window, and later readers answer the same time while the record still
// matches. The hash is there because the server hands a finished client's
// window identifiers to the next client, so two one-shot owners in a row
// (xclip) often own through the same window. Server time only moves forward,
// so the count rises with every change of owner or of the file list, ours
// included. Its limits: the same window taking the selection again with the
// same targets and files, without offering TIMESTAMP, looks unchanged (it
// offers the same files); and the 32-bit server clock wraps after 49.7 days
// of server uptime.

#include <xcb/xcb.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "platform/pasteboard.hpp"
#include "platform/linux/backends_linux.hpp"
#include "platform/x11/clipboard/selection_holder_x11.hpp"
#include "platform/x11/clipboard/selection_x11.hpp"
#include "platform/x11/clipboard/uri_list_x11.hpp"
#include "platform/x11/connection_x11.hpp"

namespace corvane::platform {

namespace {

using namespace x11;

// The longest a read may wait on the server and on the owner together: a
// slow or dead owner costs this and then reads as an empty clipboard.
constexpr std::chrono::milliseconds kReadLimit{2000};
// The change count's own questions (TIMESTAMP, the record on the root).
constexpr std::chrono::milliseconds kCountLimit{1000};

// FNV-1a: a change of contents, not a secret, is what it has to show.
constexpr std::uint32_t kHashStart = 2166136261u;
std::uint32_t hash(const std::string& bytes, std::uint32_t h) {
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

bool offers(const std::vector<std::uint32_t>& targets, xcb_atom_t target) {
  return std::find(targets.begin(), targets.end(), target) != targets.end();
}

class X11Pasteboard final : public Pasteboard {
 public:
  std::int64_t changeCount() override {
    if (!look_) look(SelectionClock::now() + kReadLimit);
    if (!look_) return 0;
    const Deadline deadline = SelectionClock::now() + kCountLimit;
    const auto& a = selection_->atoms();
    if (look_->owner != XCB_WINDOW_NONE && offers(look_->targets, a.timestamp)) {
      if (auto stamp = selection_->convert(a.clipboard, a.timestamp, look_->now, deadline)) {
        const auto value = words(*stamp);
        if (!value.empty() && value[0] != 0) return value[0];
      }
    }
    return firstSeen(deadline);
  }

  std::optional<std::vector<std::string>> readFileUrls() override {
    const Deadline deadline = SelectionClock::now() + kReadLimit;
    if (!look(deadline)) return std::nullopt;
    if (look_->owner == XCB_WINDOW_NONE) return std::vector<std::string>{};
    const auto& a = selection_->atoms();
    constexpr auto all = std::numeric_limits<std::size_t>::max();
    // An owner that did not list its targets may still have the forms.
    const bool unknown = look_->targets.empty();
    if (unknown || offers(look_->targets, a.uriList)) {
      if (auto list = selection_->convert(a.clipboard, a.uriList, look_->now, deadline)) {
        look_->contents = hash(list->bytes, look_->contents);
        return pathsFromUriList(list->bytes, all, list->truncated);
      }
    }
    if (unknown || offers(look_->targets, a.gnomeCopiedFiles)) {
      if (auto list = selection_->convert(a.clipboard, a.gnomeCopiedFiles, look_->now, deadline)) {
        look_->contents = hash(list->bytes, look_->contents);
        return pathsFromGnomeCopiedFiles(list->bytes, all, list->truncated);
      }
    }
    return std::vector<std::string>{};
  }

  // The X clipboard cannot be emptied without taking it, and taking it is
  // what the write that follows does in one step; so the contents stay as
  // they are until that write replaces them, and a write that fails leaves
  // the previous owner's contents in place.
  void clearContents() override {}

  bool writeFileUrls(const std::vector<std::string>& paths) override {
    look_.reset();  // what was seen before no longer holds
    return placeFilesOnClipboard(clipboardFilesFromPaths(paths));
  }

 private:
  struct Look {
    xcb_timestamp_t now = 0;  // server time just before the owner was asked for
    xcb_window_t owner = XCB_WINDOW_NONE;
    std::vector<std::uint32_t> targets;
    std::uint32_t contents = kHashStart;  // of the targets and of the file list read
  };

  // Who owns CLIPBOARD and what it offers. False when the server did not
  // answer in time (or there is none).
  bool look(Deadline deadline) {
    look_.reset();
    if (!connection_) {
      connection_ = std::make_unique<Connection>();
      selection_ = std::make_unique<SelectionWindow>(*connection_, deadline);
    }
    if (!selection_->ok()) return false;
    const auto now = selection_->serverTime(deadline);
    if (!now) return false;
    const auto owner = selection_->owner(selection_->atoms().clipboard, deadline);
    if (!owner) return false;
    Look seen;
    seen.now = *now;
    seen.owner = *owner;
    if (seen.owner != XCB_WINDOW_NONE) {
      if (auto targets = selection_->convert(selection_->atoms().clipboard, selection_->atoms().targets, *now,
                                             deadline)) {
        seen.targets = words(*targets);
        seen.contents = hash(targets->bytes, seen.contents);
      }
    }
    look_ = std::move(seen);
    return true;
  }

  // The count for an owner without TIMESTAMP: see the top of this file.
  std::int64_t firstSeen(Deadline deadline) {
    const xcb_window_t root = connection_->root();
    const xcb_atom_t record = selection_->atoms().ownerSeen;
    if (auto seen = selection_->readProperty(root, record, false, deadline)) {
      const auto value = words(*seen);
      if (value.size() == 3 && value[0] == look_->owner && value[1] == look_->contents) return value[2];
    } else {
      return 0;
    }
    const std::uint32_t value[] = {look_->owner, look_->contents, look_->now};
    // Waited for: the job exits right after, and a client that closes its
    // socket with replies still unread has the server drop what it sent last.
    if (!connection_->check(xcb_change_property_checked(connection_->get(), XCB_PROP_MODE_REPLACE, root, record,
                                                        XCB_ATOM_CARDINAL, 32, 3, value),
                            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SelectionClock::now()))) {
      return 0;
    }
    return look_->now;
  }

  std::unique_ptr<Connection> connection_;
  std::unique_ptr<SelectionWindow> selection_;
  std::optional<Look> look_;
};

}  // namespace

std::unique_ptr<Pasteboard> x11::makePasteboard() { return std::make_unique<X11Pasteboard>(); }

}  // namespace corvane::platform
