#pragma once
// One PipeWire video stream from a screen-cast node, received on a PipeWire
// thread loop of its own: shared-memory buffers (MemFd or MemPtr) in BGRx or
// BGRA, and the cursor as metadata. The callbacks run on that thread.

#include "platform/screen_capture.hpp"  // RowSpan

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::platform::wayland {

struct CursorBitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t xhot = 0;
  std::int32_t yhot = 0;
  std::vector<std::uint32_t> argb;  // premultiplied, row by row
};

struct CursorUpdate {
  bool valid = false;  // the buffer said something about the cursor
  std::int32_t x = 0;  // the pointer, in stream pixels
  std::int32_t y = 0;
  std::optional<CursorBitmap> bitmap;  // a new picture
  bool hidden = false;                 // a bitmap without pixels
};

// Reads a buffer's cursor metadata (a spa_meta_cursor of `size` bytes, with
// its bitmap behind it), trusting none of its offsets and sizes: whatever
// lies outside the metadata, or is too large, or in a format we do not know,
// counts as no new picture.
CursorUpdate readCursorMeta(const void* meta, std::size_t size);

// Reads a buffer's damage metadata (spa_meta_region entries in `size` bytes,
// ended by the first empty one) as the rows of a picture of `height` rows
// that the compositor redrew, sorted and merged. None when it says nothing
// (no entry): then anything may have changed.
std::optional<std::vector<RowSpan>> readDamageMeta(const void* meta, std::size_t size, int height);

struct ReceivedFrame {
  // None when the buffer brings only cursor metadata. The pixels stay valid,
  // and the compositor draws no other picture into them, until the handler
  // is next given pixels or told the picture is gone: the receiver holds
  // their buffer back until then.
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  CursorUpdate cursor;
  // With pixels: the rows the compositor says it redrew since the pixels
  // handed over before (those of skipped buffers included); none when it
  // does not say (mutter 43 never does).
  std::optional<std::vector<RowSpan>> damage;
  // The pixels handed over last are no longer valid (the compositor took
  // its buffers back, for a new size say); nothing else comes with this.
  bool pictureGone = false;
};

class PipeWireReceiver {
 public:
  using FrameHandler = std::function<void(const ReceivedFrame&)>;
  using FailureHandler = std::function<void(const std::string& why)>;
  using WakeHandler = std::function<void()>;

  // Connects to `node`. The compositor is asked for no frame rate limit: a
  // compositor that limits it drops a redraw that comes too soon and never
  // sends it later (mutter 43), so the last picture of a burst would be lost.
  // The receiver's owner keeps its own pace with wakeAfter(). A cast that
  // streams but brings no picture within a moment is connected again, which
  // makes the compositor redraw for it (mutter 43 with two monitors can
  // withhold a first picture, see the source); one connected again that
  // does not stream within a few seconds is lost, and so is one that is
  // not streaming for as long for any other reason (never linked, or
  // paused when its link went away with the session manager). Null when
  // PipeWire could not be reached. With `remote` (a connection the desktop
  // portal opened for us, which the receiver then owns) instead of the
  // default PipeWire socket.
  static std::unique_ptr<PipeWireReceiver> connect(std::uint32_t node, FrameHandler onFrame,
                                                   FailureHandler onFailure, WakeHandler onWake = nullptr,
                                                   int remote = -1);

  // Calls the wake handler on the PipeWire thread after `delay` (replacing an
  // earlier request). Only from that thread, inside a handler.
  void wakeAfter(std::chrono::nanoseconds delay);
  // Disconnects and ends the thread; no callback runs after it returns.
  ~PipeWireReceiver();
  PipeWireReceiver(const PipeWireReceiver&) = delete;
  PipeWireReceiver& operator=(const PipeWireReceiver&) = delete;

  struct Impl;

 private:
  explicit PipeWireReceiver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::platform::wayland
