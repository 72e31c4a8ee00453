#include "platform/x11/stream_worker_x11.hpp"

#include "platform/frames/frame_pipeline.hpp"

#include "platform/x11/compositor_x11.hpp"
#include "platform/x11/cursor_image_x11.hpp"
#include "platform/x11/damage_x11.hpp"
#include "platform/x11/grabber_x11.hpp"
#include "platform/x11/monitors_x11.hpp"
#include "platform/x11/scaler_x11.hpp"
#include "platform/x11/screen_events_x11.hpp"

#include <asio/post.hpp>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace corvane::platform::x11 {

Failure connectionInterrupted() {
  return {kStreamErrorDomain, kStreamErrorConnectionInterrupted, "The connection to the X server was interrupted."};
}

Failure cannotLeaveWindowsOut() {
  return {kStreamErrorDomain, -3802, "The X server cannot leave windows out of the picture (no Composite or Render)."};
}

Failure captureRefused() {
  return {kStreamErrorDomain, kStreamErrorUserDeclined, "The X server refused to let the screen be read."};
}

namespace {
// The display the stream was made for no longer exists.
Failure displayGone() { return {kStreamErrorDomain, -3815, "The display of the stream is no longer available."}; }

// How long a quiet server may stay unasked: a stopped one never hangs up,
// and only a question with a bound finds it out.
constexpr std::chrono::seconds kLivenessProbe{1};
// A pointer warped by a program makes no raw motion; while the pointer is
// drawn its place is also read this often, so a warp on a still screen still
// moves the drawn pointer.
constexpr std::chrono::milliseconds kPointerProbe{100};

std::chrono::nanoseconds intervalOf(const FrameInterval& interval) {
  if (interval.value <= 0 || interval.timescale <= 0) return std::chrono::nanoseconds(1'000'000'000 / 60);
  return std::chrono::nanoseconds(interval.value * 1'000'000'000 / interval.timescale);
}

std::optional<Monitor> monitorById(Connection& conn, std::uint32_t id) {
  for (const Monitor& m : listMonitorsUnnamed(conn)) {
    if (m.id == id) return m;
  }
  return std::nullopt;
}

std::vector<std::uint32_t> excludedIds(const ContentFilter& filter) {
  std::vector<std::uint32_t> ids;
  for (const Window& w : filter.excludedWindows) ids.push_back(w.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool cursorTouches(const CursorImage& c, const Rect32& area) {
  return intersects(area, Rect32{c.x - c.xhot, c.y - c.yhot, std::max<std::uint32_t>(c.width, 1),
                                 std::max<std::uint32_t>(c.height, 1)});
}
}  // namespace

StreamWorker::StreamWorker(ContentFilter filter, StreamConfiguration configuration,
                           std::weak_ptr<StreamDelegate> delegate)
    : delegate_(std::move(delegate)),
      settings_{std::move(filter), configuration},
      pool_(std::make_shared<frames::BufferPool>()),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// The capture thread owns the worker while it runs, so this runs either on
// that thread as it ends, or after it ended.
StreamWorker::~StreamWorker() {
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void StreamWorker::requestStop() {
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
    screenOutputs_.clear();
    audioOutputs_.clear();
    ++recording_;
  }
  signal();
  std::lock_guard audio(audioMutex_);
  recorder_.reset();
}

void StreamWorker::addOutput(std::weak_ptr<StreamOutput> output, OutputType type, asio::any_io_executor queue) {
  // There is no microphone on this desktop: such an output is accepted and
  // simply receives nothing.
  if (type == OutputType::microphone) return;
  std::lock_guard lock(mutex_);
  (type == OutputType::screen ? screenOutputs_ : audioOutputs_).push_back({std::move(output), std::move(queue)});
}

StreamWorker::Settings StreamWorker::settings() {
  std::lock_guard lock(mutex_);
  return settings_;
}

void StreamWorker::setConfiguration(const StreamConfiguration& configuration) {
  {
    std::lock_guard lock(mutex_);
    settings_.configuration = configuration;
  }
  signal();
}

std::optional<Failure> StreamWorker::setFilter(const ContentFilter& filter) {
  // A filter we cannot honour is refused rather than taken and ignored: the
  // caller relies on the windows being out of the picture.
  if (!filter.excludedWindows.empty()) {
    Connection conn;
    if (!conn.ok()) return connectionInterrupted();
    if (!Compositor::available(conn)) return conn.ok() ? cannotLeaveWindowsOut() : connectionInterrupted();
  }
  {
    std::lock_guard lock(mutex_);
    settings_.filter = filter;
    ++settings_.filterGeneration;
  }
  signal();
  return std::nullopt;
}

std::optional<Failure> StreamWorker::start() {
  auto conn = std::make_unique<Connection>();
  if (!conn->ok()) return connectionInterrupted();
  negotiateRandr(*conn);
  if (!monitorById(*conn, settings().filter.display.id)) return conn->ok() ? displayGone() : connectionInterrupted();
  if (!settings().filter.excludedWindows.empty() && !Compositor::available(*conn)) return cannotLeaveWindowsOut();
  {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return std::nullopt;  // already running
    stopRequested_ = false;
    thread_ = std::thread([self = shared_from_this(), c = std::move(conn)]() mutable { self->run(std::move(c)); });
  }
  reconcileAudio();
  return std::nullopt;
}

void StreamWorker::reconcileAudio() {
  std::lock_guard audio(audioMutex_);
  std::uint64_t recording = 0;
  std::optional<StreamConfiguration> wanted;
  {
    std::lock_guard lock(mutex_);
    if (!stopRequested_ && thread_.joinable() && settings_.configuration.capturesAudio) {
      wanted = settings_.configuration;
    }
    const bool same = recorder_ && wanted && recorder_->sampleRate() == wanted->sampleRate &&
                      recorder_->channelCount() == wanted->channelCount;
    if (same) return;
    recording = ++recording_;
  }
  recorder_.reset();
  if (!wanted) return;
  // The excluded-own-audio setting needs no work: the agent plays nothing
  // while it streams, so the monitor carries none of its sound.
  recorder_ = std::make_unique<AudioRecorder>(
      wanted->sampleRate, wanted->channelCount,
      [weak = weak_from_this(), recording](std::shared_ptr<SampleBuffer> sample) {
        if (auto self = weak.lock()) self->deliverAudio(std::move(sample), recording);
      });
}

void StreamWorker::stop() {
  std::thread running;
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
    running = std::move(thread_);
  }
  signal();
  reconcileAudio();
  if (running.joinable()) {
    if (running.get_id() == std::this_thread::get_id()) {
      running.detach();
    } else {
      running.join();
    }
  }
}

void StreamWorker::signal() {
  const std::uint64_t one = 1;
  // A full counter already wakes the thread; nothing is lost when it is.
  if (wakeFd_ >= 0) static_cast<void>(::write(wakeFd_, &one, sizeof one));
}

bool StreamWorker::stopRequested() {
  std::lock_guard lock(mutex_);
  return stopRequested_;
}

void StreamWorker::fail(const Failure& failure) {
  {
    std::lock_guard lock(mutex_);
    if (stopRequested_) return;  // a stop that was asked for is no failure
  }
  auto stream = stream_.lock();
  auto delegate = delegate_.lock();
  if (stream && delegate) delegate->streamDidStop(*stream, failure);
}

void StreamWorker::deliver(std::shared_ptr<SampleBuffer> sample) {
  // Posted under the lock, so that no copy of an output's queue outlives
  // requestStop(): the queue's owner may go right after dropping the stream.
  std::lock_guard lock(mutex_);
  if (stopRequested_) return;
  for (const Output& out : screenOutputs_) {
    inFlight_.fetch_add(1);
    asio::post(out.queue, [self = shared_from_this(), output = out.output, sample] {
      auto stream = self->stream_.lock();
      auto receiver = output.lock();
      if (stream && receiver) receiver->streamDidOutputSample(*stream, *sample, OutputType::screen);
      self->inFlight_.fetch_sub(1);
      // Set before the thread looked at the count again, so either it saw
      // this frame handed back or it hears of it here.
      if (self->waitingForRoom_.exchange(false)) self->signal();
    });
  }
}

void StreamWorker::deliverAudio(std::shared_ptr<SampleBuffer> sample, std::uint64_t recording) {
  std::lock_guard lock(mutex_);
  if (stopRequested_ || recording != recording_) return;
  for (const Output& out : audioOutputs_) {
    asio::post(out.queue, [self = shared_from_this(), output = out.output, sample] {
      auto stream = self->stream_.lock();
      auto receiver = output.lock();
      if (stream && receiver) receiver->streamDidOutputSample(*stream, *sample, OutputType::audio);
    });
  }
}

void StreamWorker::run(std::unique_ptr<Connection> conn) {
  negotiateRandr(*conn);
  const bool cursorAvailable = negotiateXfixes(*conn);
  Grabber grabber(*conn);
  DamageWatch damage(*conn);
  // Planes, when the stream asks for them: converted and scaled here, only
  // where the screen changed.
  frames::FramePipeline pipeline;
  std::uint32_t lastPixelFormat = 0;
  ScreenEvents events(*conn);
  std::optional<CursorImage> drawnCursor;
  // The cursor's picture as last read, while new pictures are told of: a
  // look then asks only for the pointer's place, which it asks anyway,
  // instead of the whole picture every frame.
  std::optional<CursorImage> knownCursor;
  // Events read right after a look, for the next one.
  ScreenEvents::Seen carried;
  std::optional<Rect32> lastArea;
  std::int64_t lastWidth = -1, lastHeight = -1;
  bool lastShowsCursor = false;
  // Only while windows are left out; otherwise the screen is read as it is.
  std::optional<Compositor> compositor;
  std::vector<std::uint32_t> lastExcluded;
  // The filter whose left-out windows are all gone (closed overlays): the
  // screen is read as it is again until another filter is set.
  std::optional<std::uint64_t> spentFilter;

  using Clock = std::chrono::steady_clock;
  // Why the next look is wanted. A look reads the damage, the cursor and,
  // after a layout event, the monitors; between looks the thread sleeps.
  bool drawn = true;  // the first picture, a change of settings, drawing
  bool pointed = false;  // only the pointer moved
  bool relayout = true;
  // A grab the server refused while the connection stayed good, to be tried
  // once more after the layout is read again: a screen that changed size
  // between the size's read and the picture's is refused once, and is no
  // refusal of capture.
  bool regrab = false;
  std::optional<Monitor> monitor;
  Clock::time_point lastFrame = Clock::time_point::min();
  Clock::time_point lastLook = Clock::time_point::min();
  Clock::time_point lastHeard = Clock::now();
  Clock::time_point changedAt = Clock::now();  // since when a look is wanted
  Clock::time_point lastPointerProbe = Clock::now();
  std::optional<std::pair<std::int16_t, std::int16_t>> probedPointer;
  const int xfd = conn->fd();

  while (true) {
    const Settings now = settings();
    const auto interval = intervalOf(now.configuration.minimumFrameInterval);
    const bool followsPointer = now.configuration.showsCursor && cursorAvailable;
    events.followPointer(followsPointer);
    // Windows under a left-out one draw and move unseen by the root's
    // damage; while a compositor builds the picture their changes wake us.
    events.followWindows(spentFilter != now.filterGeneration && !now.filter.excludedWindows.empty());

    const bool wanted = drawn || pointed;
    ScreenEvents::Seen seen = events.drain();
    if (!conn->ok()) return fail(connectionInterrupted());
    seen.add(carried);
    carried = {};
    if (seen.cursorPicture || !events.hearsCursorPictures()) knownCursor.reset();
    if (seen.drawing || seen.windows || seen.layout) drawn = true;
    if (seen.pointer && followsPointer) pointed = true;
    // A server that cannot tell us of changes is looked at every interval,
    // as before there were events: a missed change would be a frozen picture.
    if (!damage.available()) drawn = true;
    if (followsPointer && !events.seesMotion()) pointed = true;
    if (seen.layout) {
      relayout = true;
      grabber.forgetHeld();
    }
    if (!wanted && (drawn || pointed)) changedAt = Clock::now();
    if (seen.drawing || seen.windows || seen.layout || seen.pointer) lastHeard = Clock::now();
    if (relayout) {
      monitor = monitorById(*conn, now.filter.display.id);
      if (!monitor) return fail(conn->ok() ? displayGone() : connectionInterrupted());
      relayout = false;
    }

    // The consumer is behind: wait for it to hand a frame back, keeping the
    // damage for the look after.
    const std::int64_t depth = std::max<std::int64_t>(now.configuration.queueDepth, 1);
    bool held = false;
    if ((drawn || pointed) && inFlight_.load() >= depth) {
      waitingForRoom_.store(true);
      held = inFlight_.load() >= depth;  // a frame handed back meanwhile signalled nobody
      if (!held) waitingForRoom_.store(false);
    }

    // On a change, the look happens at once when the last frame is older
    // than the interval, else when the interval ends. The pointer alone
    // also waits an interval from the last look, since a look that finds it
    // off the monitor makes no frame and a mouse sends hundreds of moves a
    // second.
    const auto t = Clock::now();
    std::optional<Clock::time_point> due;
    if (!held && (drawn || pointed)) {
      due = lastFrame == Clock::time_point::min() ? t : lastFrame + interval;
      if (!drawn && lastLook != Clock::time_point::min()) due = std::max(*due, lastLook + interval);
    }
    if (!due || *due > t) {
      // Nothing to do yet: sleep on the server's socket and our own signal.
      // Silence is bounded too: a server that says nothing for a while is
      // asked something, so one that stopped answering is found out even
      // while the screen stays still.
      const auto probeAt = lastHeard + kLivenessProbe;
      auto until = due ? std::min(*due, probeAt) : probeAt;
      const bool probesPointer = followsPointer && !pointed;
      if (probesPointer) until = std::min(until, lastPointerProbe + kPointerProbe);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - t).count();
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000)));
      if (stopRequested()) return;
      wakeups_.fetch_add(1);
      if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        static_cast<void>(::read(wakeFd_, &count, sizeof count));
        // Settings or the filter may have changed; the look compares them.
        if (!held && !drawn && !pointed) changedAt = Clock::now();
        if (!held) drawn = true;
      }
      if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return fail(connectionInterrupted());
      if (probesPointer && Clock::now() >= lastPointerProbe + kPointerProbe) {
        lastPointerProbe = Clock::now();
        auto where = conn->reply<xcb_query_pointer_reply_t>(xcb_query_pointer(conn->get(), conn->root()));
        if (!where) return fail(connectionInterrupted());
        const std::pair<std::int16_t, std::int16_t> at{where->root_x, where->root_y};
        if (probedPointer && *probedPointer != at) {
          if (!drawn) changedAt = Clock::now();
          pointed = true;
        }
        probedPointer = at;
        lastHeard = Clock::now();
      }
      if (ready == 0 && Clock::now() >= probeAt) {
        if (!conn->reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(conn->get()))) {
          return fail(connectionInterrupted());
        }
        lastHeard = Clock::now();
      }
      continue;
    }
    if (stopRequested()) return;
    looks_.fetch_add(1);
    // A frame counts from the first instant the rule allowed it (its due
    // time, or the change if that came later), not from when this thread got
    // to run: a late wake-up then shortens the next interval instead of
    // pushing every later frame back, which would lose frames of content
    // that changes at the frame rate.
    const Clock::time_point slot = std::min(t, std::max(*due, changedAt));
    lastLook = t;
    lastHeard = t;
    drawn = false;
    pointed = false;

    const Rect32 area{monitor->x, monitor->y, monitor->width, monitor->height};
    const std::int64_t width = now.configuration.width > 0 ? now.configuration.width : monitor->width;
    const std::int64_t height = now.configuration.height > 0 ? now.configuration.height : monitor->height;
    const bool planar = now.configuration.pixelFormat == kPixelFormat420PlanarFullRange;
    // The pointer's picture is asked for together with the damage, one
    // round trip for both.
    const bool wantsCursor = now.configuration.showsCursor && cursorAvailable;
    std::optional<xcb_xfixes_get_cursor_image_cookie_t> cursorAsked;
    if (wantsCursor && !knownCursor && conn->ok()) cursorAsked = askCursor(*conn);
    // So is the pointer's place, which the frame's cursor report needs: the
    // consumer then asks no question of its own per frame.
    std::optional<xcb_query_pointer_cookie_t> pointerAsked;
    if (conn->ok()) pointerAsked = xcb_query_pointer(conn->get(), conn->root());
    std::optional<std::vector<RowSpan>> damagedRows;
    bool changed = false;
    if (planar) {
      damagedRows = damage.takeChangedRows(area);
      changed = !damagedRows || !damagedRows->empty();
    } else {
      changed = damage.takeChanged(area);
    }
    std::vector<std::uint32_t> excluded;
    if (spentFilter != now.filterGeneration) excluded = excludedIds(now.filter);
    if (excluded.empty()) compositor.reset();
    if (!excluded.empty() && !compositor) compositor.emplace(*conn);
    if (compositor) changed = compositor->takeChanged(area, excluded) || changed;
    if (compositor && !compositor->leavesOutAnything()) {
      compositor.reset();
      spentFilter = now.filterGeneration;
      excluded.clear();
    }
    // A new size, place, format, cursor setting or filter changes the picture by itself.
    changed = changed || excluded != lastExcluded || !lastArea || lastArea->x != area.x || lastArea->y != area.y ||
              lastArea->width != area.width || lastArea->height != area.height || width != lastWidth ||
              height != lastHeight || now.configuration.showsCursor != lastShowsCursor ||
              now.configuration.pixelFormat != lastPixelFormat || regrab;

    // Collected also when no frame follows, so that no answer is left queued
    // on the connection. Its reply came behind the damage's, so this does not wait.
    std::optional<Point> pointerAt;
    std::optional<std::pair<std::int32_t, std::int32_t>> pointerSame;
    if (pointerAsked) {
      auto where = conn->reply<xcb_query_pointer_reply_t>(*pointerAsked);
      if (where) {
        // The look read the place the probe would have read: while looks
        // come more often than probes (typing, a video), no probe is needed.
        probedPointer = std::pair<std::int16_t, std::int16_t>{where->root_x, where->root_y};
        lastPointerProbe = Clock::now();
      }
      // On another screen of the same server the pointer is not on ours.
      if (where && where->same_screen != 0) {
        pointerAt = Point{static_cast<double>(where->root_x), static_cast<double>(where->root_y)};
        pointerSame = std::pair<std::int32_t, std::int32_t>{where->root_x, where->root_y};
      }
    }

    std::optional<CursorImage> cursor;
    if (wantsCursor) {
      if (cursorAsked) {
        cursor = collectCursor(*conn, *cursorAsked);
      } else if (pointerSame && knownCursor) {
        // The picture read before, where the pointer is now.
        cursor = knownCursor;
        cursor->x = pointerSame->first;
        cursor->y = pointerSame->second;
      } else {
        // No place on our screen to put it: read it whole, as it is.
        cursor = fetchCursor(*conn);
      }
      // A new picture the server told of while this look was being
      // answered is read now, not a frame late; the other events wait for
      // the next look.
      carried = events.drain();
      if (carried.cursorPicture) cursor = fetchCursor(*conn);
      knownCursor = events.hearsCursorPictures() ? cursor : std::nullopt;
      const bool moved = cursor.has_value() != drawnCursor.has_value() ||
                         (cursor && (cursor->x != drawnCursor->x || cursor->y != drawnCursor->y ||
                                     cursor->serial != drawnCursor->serial));
      if (moved && ((cursor && cursorTouches(*cursor, area)) || (drawnCursor && cursorTouches(*drawnCursor, area)))) {
        changed = true;
      }
    }

    // Nothing of this monitor changed: no sample at all, so an unchanged
    // screen costs the consumer nothing either.
    if (!changed) continue;
    auto sample = std::make_shared<SampleBuffer>();
    sample->pointer = pointerAt;
    if (now.configuration.pixelFormat != lastPixelFormat) pipeline.reset();
    // With the screen read as it is, only the damaged rows are read again
    // (the composed picture is read whole).
    bool whole = true;
    bool grabbed = false;
    if (compositor) {
      grabbed = grabber.grabDrawable(compositor->compose(area), area.width, area.height);
    } else if (planar && damagedRows) {
      grabbed = grabber.grabRows(area.x, area.y, area.width, area.height, *damagedRows, whole);
    } else {
      grabbed = grabber.grab(area.x, area.y, area.width, area.height);
    }
    if (!grabbed) {
      if (!conn->ok()) return fail(connectionInterrupted());
      if (regrab) return fail(captureRefused());
      regrab = true;
      relayout = true;
      drawn = true;
      grabber.forgetHeld();
      continue;
    }
    regrab = false;

    const auto outWidth = static_cast<std::uint32_t>(std::clamp<std::int64_t>(width, 1, 16384));
    const auto outHeight = static_cast<std::uint32_t>(std::clamp<std::int64_t>(height, 1, 16384));
    if (planar) {
      frames::SourcePicture picture;
      picture.pixels = grabber.pixels();
      picture.width = area.width;
      picture.height = area.height;
      picture.stride = grabber.stride();
      if (!whole) picture.changedRows = std::move(damagedRows);
      if (cursor && cursor->argb.size() >= std::size_t{cursor->width} * cursor->height) {
        picture.cursor = frames::CursorPicture{cursor->x - cursor->xhot - area.x, cursor->y - cursor->yhot - area.y,
                                               cursor->width, cursor->height, cursor->argb.data()};
      }
      auto frame = pipeline.process(picture, outWidth, outHeight);
      if (!frame) return fail(captureRefused());
      sample->pixels = std::move(frame->pixels);
      sample->storage = std::move(frame->storage);
    } else {
      PixelView source{const_cast<std::uint8_t*>(grabber.pixels()), area.width, area.height, grabber.stride()};
      if (cursor) drawCursor(*cursor, source, area.x, area.y);
      const std::size_t stride = std::size_t{outWidth} * 4;
      auto buffer = pool_->take(stride * outHeight);
      scalePicture(source, PixelView{buffer->data(), outWidth, outHeight, stride});
      sample->pixels = bgraPicture(static_cast<int>(outWidth), static_cast<int>(outHeight), stride, buffer->data());
      sample->storage = std::move(buffer);
    }
    sample->frameStatus = static_cast<std::int64_t>(FrameStatus::complete);
    deliver(std::move(sample));

    drawnCursor = std::move(cursor);
    lastArea = area;
    lastWidth = width;
    lastHeight = height;
    lastShowsCursor = now.configuration.showsCursor;
    lastPixelFormat = now.configuration.pixelFormat;
    lastExcluded = excluded;
    lastFrame = slot;
  }
}

}  // namespace corvane::platform::x11
