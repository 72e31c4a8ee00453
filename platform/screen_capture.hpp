#pragma once
// The screen-capture service: which displays and windows may be shared, the
// rectangle of a display, and display streams that deliver screen and audio
// samples. The agent never sees how a backend grabs pixels; it relies only on
// the answers and callbacks below.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include "platform/audio_types.hpp"

namespace corvane::platform {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Global display points: origin at the top left of the main display, y down.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Size in points, as the shareable content reports it.
struct Display {
  std::uint32_t id = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const Display&, const Display&) = default;
};

// A window of the shareable content. `id` is the system-wide window number
// (the same number an overlay window reports for itself).
struct Window {
  std::uint32_t id = 0;
  std::int32_t ownerProcess = 0;
  bool onScreen = true;
  friend bool operator==(const Window&, const Window&) = default;
};

struct ShareableContent {
  std::vector<Display> displays;
  std::vector<Window> windows;
};

// A failure as the service reports it. Backends map their own errors onto the
// stream domain: a refused recording permission is -3801, a lost connection
// to the capture service is -3805; anything else keeps its own code.
struct Failure {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
  friend bool operator==(const Failure&, const Failure&) = default;
};

inline constexpr const char* kStreamErrorDomain = "SCStreamErrorDomain";
inline constexpr std::int64_t kStreamErrorUserDeclined = -3801;
inline constexpr std::int64_t kStreamErrorConnectionInterrupted = -3805;

inline constexpr std::uint32_t kPixelFormat32BGRA = 0x42475241;  // 'BGRA'
// Three planes: full-range (JPEG) luma at the picture size, then Cb and Cr at
// half the width and height, rounded up. A backend that scales and converts on
// its side delivers this, so the encoder takes the planes as they are and does
// no colour conversion of its own.
inline constexpr std::uint32_t kPixelFormat420PlanarFullRange = 0x66343230;  // 'f420'

// value / timescale seconds.
struct FrameInterval {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
  friend bool operator==(const FrameInterval&, const FrameInterval&) = default;
};

// Everything a stream is made or updated with; members not set by the agent
// keep these defaults.
struct StreamConfiguration {
  std::int64_t width = 0;
  std::int64_t height = 0;
  FrameInterval minimumFrameInterval{};
  std::int64_t queueDepth = 8;
  std::uint32_t pixelFormat = kPixelFormat32BGRA;
  bool showsCursor = true;
  bool capturesAudio = false;
  std::int64_t sampleRate = 48000;
  std::int64_t channelCount = 2;
  bool excludesCurrentProcessAudio = false;
  friend bool operator==(const StreamConfiguration&, const StreamConfiguration&) = default;
};

// The picture of one display without the listed windows.
struct ContentFilter {
  Display display;
  std::vector<Window> excludedWindows;
  friend bool operator==(const ContentFilter&, const ContentFilter&) = default;
};

enum class OutputType { screen, audio, microphone };

// Frame status values of screen samples; only `complete` carries a new picture.
enum class FrameStatus : std::int64_t { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

// Rows [begin, end) of a picture.
struct RowSpan {
  int begin = 0;
  int end = 0;
  friend bool operator==(const RowSpan&, const RowSpan&) = default;
};

// A 32-bit BGRA picture, rows `bytesPerRow` apart; or, in the planar format,
// the luma plane there and the two chroma planes at `cb` and `cr`, rows
// `chromaBytesPerRow` apart. The luma plane must be readable to an even width
// and height (the encoder reads whole pairs of rows and columns; the extra
// ones best repeat the last). The pixels are borrowed from the sample buffer
// and live as long as it does.
//
// `sequence` numbers the pictures of one stream (`source`, any value unique to
// that stream for its life) 1, 2, 3...; 0 means unnumbered. When the picture
// follows picture `sequence - 1` of the same source, `changedRows` may list
// the only rows that differ from it (sorted, disjoint); none means any row
// may differ. An encoder that still holds the previous picture of the source
// may reuse its work for the other rows; any other encoder ignores the list.
struct PixelBuffer {
  std::uint32_t pixelFormat = kPixelFormat32BGRA;
  int width = 0;
  int height = 0;
  std::size_t bytesPerRow = 0;
  const std::uint8_t* data = nullptr;
  const std::uint8_t* cb = nullptr;
  const std::uint8_t* cr = nullptr;
  std::size_t chromaBytesPerRow = 0;
  std::uint64_t source = 0;
  std::uint64_t sequence = 0;
  std::optional<std::vector<RowSpan>> changedRows;
};

// An unnumbered 32-bit BGRA picture.
inline PixelBuffer bgraPicture(int width, int height, std::size_t bytesPerRow, const std::uint8_t* data) {
  PixelBuffer picture;
  picture.width = width;
  picture.height = height;
  picture.bytesPerRow = bytesPerRow;
  picture.data = data;
  return picture;
}

// One sample of a stream. A screen sample carries a frame status and, when it
// has a picture, its pixels; an audio sample carries its format, buffers and
// frame count. `storage` keeps whatever the borrowed pointers point into.
struct SampleBuffer {
  bool valid = true;
  // None when the sample has no readable status: no attachments, an empty or
  // foreign attachment list, or a status that is not an integer.
  std::optional<std::int64_t> frameStatus;
  std::optional<PixelBuffer> pixels;

  std::optional<AudioStreamFormat> audioFormat;
  AudioBufferList audioBuffers;
  std::int64_t audioFrames = 0;

  // Where the pointer was, in global display points, when a screen sample's
  // picture was read; none when the backend did not learn it on the way. A
  // consumer that reports the pointer with the frame takes it from here
  // rather than asking the desktop once more for every frame.
  std::optional<Point> pointer;

  std::shared_ptr<const void> storage;
};

class Stream;

// Receives a stream's samples, each on the executor named when the output was
// added, one after the other and in order.
class StreamOutput {
 public:
  virtual void streamDidOutputSample(Stream& stream, const SampleBuffer& sample, OutputType type) = 0;

 protected:
  ~StreamOutput() = default;
};

// Told when a stream ends because of a failure; called on any thread.
class StreamDelegate {
 public:
  virtual void streamDidStop(Stream& stream, const Failure& failure) = 0;

 protected:
  ~StreamDelegate() = default;
};

// Completion of an asynchronous stream call: a failure, or none on success.
// Called exactly once, on a thread of the backend's choosing.
using Completion = std::function<void(std::optional<Failure>)>;

// One display stream. Its identity is its address: callbacks name the stream
// they come from so that a channel can drop those of a stream it let go.
// Outputs and the delegate are held weakly; a destroyed receiver gets nothing.
// Destroying the last reference releases the stream without stopping it
// politely; callers stop it first when they want it stopped.
class Stream {
 public:
  virtual ~Stream() = default;
  // Samples of `type` go to `output`, posted on `queue`. None on success.
  virtual std::optional<Failure> addStreamOutput(std::weak_ptr<StreamOutput> output, OutputType type,
                                                 asio::any_io_executor queue) = 0;
  virtual void startCapture(Completion done) = 0;
  virtual void stopCapture(Completion done) = 0;
  virtual void updateConfiguration(const StreamConfiguration& configuration, Completion done) = 0;
  virtual void updateContentFilter(const ContentFilter& filter, Completion done) = 0;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;

  // The shareable content; `done` gets it, or a failure (then the content is
  // empty). Called once, on any thread.
  using ContentHandler = std::function<void(ShareableContent content, std::optional<Failure> failure)>;
  virtual void getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly, ContentHandler done) = 0;

  // The display's rectangle in global points; an all-zero rectangle for an
  // unknown display. Any thread.
  virtual Rect displayBounds(std::uint32_t displayId) = 0;

  // A new stream of `filter` with `configuration`, not yet started. Never
  // null. Main thread.
  virtual std::shared_ptr<Stream> createStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                               std::weak_ptr<StreamDelegate> delegate) = 0;
};

// The screen capture of the desktop this binary was built for. `main` is the
// agent's main loop, where a backend may serve its file descriptors.
std::unique_ptr<ScreenCapture> makeSystemScreenCapture(asio::io_context& main);

}  // namespace corvane::platform
