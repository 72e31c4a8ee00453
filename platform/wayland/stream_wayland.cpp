#include "platform/wayland/stream_wayland.hpp"

#include "platform/frames/frame_pipeline.hpp"

#include "platform/wayland/frame_changes_wayland.hpp"
#include "platform/wayland/pipewire_wayland.hpp"
#include "platform/wayland/portal_wayland.hpp"
#include "platform/wayland/session_wayland.hpp"
#include "platform/x11/audio_capture_pulse.hpp"
#include "platform/x11/cursor_image_x11.hpp"
#include "platform/x11/scaler_x11.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace corvane::platform::wayland {

Failure compositorLost() {
  return {kStreamErrorDomain, kStreamErrorConnectionInterrupted, "The connection to the compositor was interrupted."};
}

namespace {

Failure displayGone() { return {kStreamErrorDomain, -3815, "The display of the stream is no longer available."}; }
Failure cannotLeaveWindowsOut() {
  return {kStreamErrorDomain, -3802, "The compositor cannot leave windows out of the picture."};
}
Failure castRefused(const std::string& why) {
  return {kStreamErrorDomain, -3802, "The compositor did not start the screen cast: " + why};
}

// How long a portal session outlives its last stream, for the next one.
constexpr std::chrono::seconds kPortalGrace{5};

double framesPerSecond(const FrameInterval& interval) {
  if (interval.value <= 0 || interval.timescale <= 0) return 60;
  return static_cast<double>(interval.timescale) / static_cast<double>(interval.value);
}

std::atomic<std::uint64_t> lastSource{0};

}  // namespace

class CastWorker : public std::enable_shared_from_this<CastWorker> {
 public:
  CastWorker(std::shared_ptr<Bus> bus, std::shared_ptr<Displays> displays, ContentFilter filter,
             StreamConfiguration configuration, std::weak_ptr<StreamDelegate> delegate,
             asio::any_io_executor completions)
      : bus_(std::move(bus)),
        displays_(std::move(displays)),
        delegate_(std::move(delegate)),
        completions_(std::move(completions)),
        filter_(std::move(filter)),
        configuration_(configuration) {}
  ~CastWorker() { teardown(); }

  void bind(std::weak_ptr<Stream> stream) { stream_ = std::move(stream); }

  void addOutput(std::weak_ptr<StreamOutput> output, OutputType type, asio::any_io_executor queue) {
    std::lock_guard lock(mutex_);
    // Computer audio comes from the sound server (PipeWire's PulseAudio
    // service on these desktops), as on X; the cast carries the screen.
    if (type == OutputType::audio) {
      audioOutputs_.push_back({std::move(output), std::move(queue)});
    } else if (type == OutputType::screen) {
      outputs_.push_back({std::move(output), std::move(queue)});
    }
  }

  // Records computer audio while the stream runs and its configuration asks
  // for it, at the configured format.
  void reconcileAudio() {
    std::lock_guard audio(audioMutex_);
    std::uint64_t recording = 0;
    std::optional<StreamConfiguration> wanted;
    {
      std::lock_guard lock(mutex_);
      if (!stopRequested_ && running_ && configuration_.capturesAudio) wanted = configuration_;
      const bool same = recorder_ && wanted && recorder_->sampleRate() == wanted->sampleRate &&
                        recorder_->channelCount() == wanted->channelCount;
      if (same) return;
      recording = ++recording_;
    }
    recorder_.reset();
    if (!wanted) return;
    recorder_ = std::make_unique<x11::AudioRecorder>(
        wanted->sampleRate, wanted->channelCount,
        [weak = weak_from_this(), recording](std::shared_ptr<SampleBuffer> sample) {
          if (auto self = weak.lock()) self->deliverAudio(std::move(sample), recording);
        });
  }

  std::optional<Failure> start() {
    std::optional<Failure> failure;
    {
      std::lock_guard life(lifecycle_);
      {
        std::lock_guard lock(mutex_);
        stopRequested_ = false;
      }
      failure = open();
      std::lock_guard lock(mutex_);
      running_ = !failure;
    }
    reconcileAudio();
    return failure;
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopRequested_ = true;
      running_ = false;
    }
    reconcileAudio();
    std::lock_guard life(lifecycle_);
    teardown();
  }

  // Dropped without a stop: nothing more is delivered, and the session ends
  // on the completion thread, after a start that may still be under way
  // there (the caller does not wait for it).
  void requestStop() {
    {
      std::lock_guard lock(mutex_);
      stopRequested_ = true;
    }
    asio::post(completions_, [self = shared_from_this()] { self->letGo(); });
  }

  // On the completion thread: no longer running, no sound, and the session,
  // its thread and its input target given back.
  void letGo() {
    {
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    reconcileAudio();
    std::lock_guard life(lifecycle_);
    teardown();
  }

  void setConfiguration(const StreamConfiguration& configuration) {
    std::lock_guard lock(mutex_);
    configuration_ = configuration;
  }

  std::optional<Failure> setFilter(const ContentFilter& filter) {
    if (!filter.excludedWindows.empty()) return cannotLeaveWindowsOut();
    std::lock_guard life(lifecycle_);
    std::uint32_t before = 0;
    {
      std::lock_guard lock(mutex_);
      before = filter_.display.id;
      filter_ = filter;
    }
    if (!receiver_ || before == filter.display.id) return std::nullopt;
    // Another monitor is another cast: the session is made again for it
    // (a portal session, which shows every chosen monitor, is kept for it).
    auto keep = portalCast_;
    teardown();
    return open();
  }

 private:
  struct Output {
    std::weak_ptr<StreamOutput> output;
    asio::any_io_executor queue;
  };

  // Under lifecycle_.
  std::optional<Failure> open() {
    if (!bus_ || !bus_->connected()) return compositorLost();
    std::uint32_t displayId = 0;
    {
      std::lock_guard lock(mutex_);
      displayId = filter_.display.id;
    }
    if (auto portal = Portal::inUse()) return openThroughPortal(*portal, displayId);
    auto monitor = displays_->byId(displayId);
    if (!monitor) {
      displays_->refresh(kCallTimeout);
      monitor = displays_->byId(displayId);
    }
    if (!monitor) return bus_->connected() ? displayGone() : compositorLost();

    std::weak_ptr<CastWorker> weak = weak_from_this();
    std::string why;
    auto opened = openSession(
        *bus_, monitor->connector, [weak] {
          if (auto self = weak.lock()) self->fail(compositorLost());
        },
        why);
    if (!opened) return bus_->connected() ? castRefused(why) : compositorLost();
    if (!receive(opened->session, *monitor, -1)) {
      closeSession(*bus_, *opened);
      return compositorLost();
    }
    session_ = std::move(opened);
    InputTargets::set(target_);
    return std::nullopt;
  }

  // The same through the desktop portal's session, which the streams of the
  // process share. Under lifecycle_.
  std::optional<Failure> openThroughPortal(Portal& portal, std::uint32_t displayId) {
    Failure failure;
    auto cast = portal.acquire(failure);
    if (!cast) return failure;
    auto monitor = portal.displays()->byId(displayId);
    auto stream = cast->streamFor(displayId);
    if (!monitor || !stream) return displayGone();
    const int remote = cast->openPipeWire(kCallTimeout);
    if (remote < 0) return compositorLost();
    CastSession session;
    session.portal = true;
    session.remoteDesktop = cast->session();
    session.takesInput = cast->takesInput();
    session.node = stream->node;
    if (!receive(session, *monitor, remote)) return compositorLost();
    std::weak_ptr<CastWorker> weak = weak_from_this();
    portalWatch_ = cast->onClosed([weak] {
      if (auto self = weak.lock()) self->fail(compositorLost());
    });
    portalCast_ = std::move(cast);
    InputTargets::set(target_);
    return std::nullopt;
  }

  // Connects the receiver to a started cast. Under lifecycle_.
  bool receive(const CastSession& session, const Monitor& monitor, int remote) {
    std::weak_ptr<CastWorker> weak = weak_from_this();
    // A new cast starts a new numbering: its first picture follows nothing.
    changes_ = FrameChanges();
    pending_.clear();
    fullNext_ = true;
    cursorPicture_.reset();
    cursorVisible_ = false;
    delivered_.reset();
    after_.reset();

    auto target = std::make_shared<InputTarget>();
    target->bus = bus_;
    target->session = session;
    target->originX = monitor.x;
    target->originY = monitor.y;
    target->width = monitor.width;
    target->height = monitor.height;
    target_ = target;

    receiver_ = PipeWireReceiver::connect(
        session.node,
        [weak](const ReceivedFrame& frame) {
          if (auto self = weak.lock()) self->onFrame(frame);
        },
        [weak](const std::string&) {
          if (auto self = weak.lock()) self->fail(compositorLost());
        },
        [weak] {
          if (auto self = weak.lock()) self->onWake();
        },
        remote);
    pacer_ = receiver_.get();
    if (!receiver_) target_.reset();
    return receiver_ != nullptr;
  }

  // Under lifecycle_ (or in the destructor).
  void teardown() {
    pacer_ = nullptr;
    // Ends the PipeWire thread: no frame callback runs after this.
    receiver_.reset();
    if (target_) InputTargets::remove(target_);
    target_.reset();
    if (session_ && bus_) closeSession(*bus_, *session_);
    session_.reset();
    if (portalCast_) {
      portalCast_->forget(portalWatch_);
      if (auto portal = Portal::inUse()) portal->keepFor(std::move(portalCast_), kPortalGrace);
    }
    portalCast_.reset();
  }

  // Told on the completion executor, never on the thread that noticed (a
  // delegate that lets go of the stream there would end the thread it runs
  // on).
  void fail(const Failure& failure) {
    {
      std::lock_guard lock(mutex_);
      if (stopRequested_ || failed_) return;
      failed_ = true;
    }
    asio::post(completions_, [self = shared_from_this(), failure] {
      {
        std::lock_guard lock(self->mutex_);
        if (self->stopRequested_) return;
      }
      auto stream = self->stream_.lock();
      auto delegate = self->delegate_.lock();
      if (stream && delegate) delegate->streamDidStop(*stream, failure);
      // A stream that stopped holds nothing until it is stopped or dropped
      // (which may be much later: the agent keeps a stream that could not be
      // made again as its stopped stream): not its thread, its sound, its
      // session (and the compositor's sharing indicator), nor the place
      // other channels' input goes to.
      self->letGo();
    });
  }

  static std::optional<RowSpan> cursorRows(const x11::CursorImage& c, int height) {
    const int top = std::clamp(c.y - c.yhot, 0, height);
    const int bottom = std::clamp(c.y - c.yhot + static_cast<int>(c.height), 0, height);
    if (bottom <= top) return std::nullopt;
    return RowSpan{top, bottom};
  }

  // The PipeWire thread.
  void onFrame(const ReceivedFrame& frame) {
    if (frame.pictureGone) {
      // Nothing is made until the next buffer, which is taken whole.
      changes_.forget();
      fullNext_ = true;
      return;
    }
    StreamConfiguration configuration;
    {
      std::lock_guard lock(mutex_);
      if (stopRequested_) return;
      configuration = configuration_;
    }
    std::optional<x11::CursorImage> before;
    if (cursorVisible_ && cursorPicture_) before = cursorPicture_;
    // The agent rests its pointer poll on the strength of this: whatever
    // changes what the desktop answers for the pointer is told.
    bool pointerMoved = false;
    if (frame.cursor.valid) {
      if (frame.cursor.bitmap) {
        x11::CursorImage image;
        image.width = frame.cursor.bitmap->width;
        image.height = frame.cursor.bitmap->height;
        image.xhot = frame.cursor.bitmap->xhot;
        image.yhot = frame.cursor.bitmap->yhot;
        image.argb = frame.cursor.bitmap->argb;
        image.serial = ++cursorSerial_;
        cursorPicture_ = std::move(image);
        cursorVisible_ = true;
      } else if (frame.cursor.hidden) {
        cursorVisible_ = false;
      }
      if (cursorPicture_) {
        cursorPicture_->x = frame.cursor.x;
        cursorPicture_->y = frame.cursor.y;
      }
      if (target_) {
        // Each exchanged, none skipped: all three are kept up to date.
        const bool unknown = !target_->pointerKnown.exchange(true);
        const bool movedX = target_->pointerX.exchange(frame.cursor.x) != frame.cursor.x;
        const bool movedY = target_->pointerY.exchange(frame.cursor.y) != frame.cursor.y;
        pointerMoved = unknown || movedX || movedY;
      }
    }
    if (frame.data) {
      const std::vector<RowSpan>* redrawn = frame.damage ? &*frame.damage : nullptr;
      for (const RowSpan& r : changes_.absorb(frame.data, frame.width, frame.height, frame.stride, redrawn)) {
        addRows(pending_, r);
      }
      if (target_) {
        const bool resizedW = target_->streamWidth.exchange(frame.width) != frame.width;
        const bool resizedH = target_->streamHeight.exchange(frame.height) != frame.height;
        pointerMoved = pointerMoved || resizedW || resizedH;
      }
    }
    if (pointerMoved) InputTargets::pointerChanged();
    if (changes_.empty()) return;
    const int height = changes_.height();
    std::optional<x11::CursorImage> after;
    if (configuration.showsCursor && cursorVisible_ && cursorPicture_) after = cursorPicture_;
    if (!configuration.showsCursor) before.reset();
    const bool cursorMoved = before.has_value() != after.has_value() ||
                             (before && (before->x != after->x || before->y != after->y ||
                                         before->serial != after->serial));
    if (cursorMoved || configuration.showsCursor != drawnWithCursor_) {
      if (auto rows = before ? cursorRows(*before, height) : std::nullopt) addRows(pending_, *rows);
      if (auto rows = after ? cursorRows(*after, height) : std::nullopt) addRows(pending_, *rows);
      if (configuration.showsCursor != drawnWithCursor_ && drawnCursor_) {
        if (auto rows = cursorRows(*drawnCursor_, height)) addRows(pending_, *rows);
      }
    }
    after_ = after;
    deliverWhenDue(configuration);
  }

  void onWake() {
    StreamConfiguration configuration;
    {
      std::lock_guard lock(mutex_);
      if (stopRequested_) return;
      configuration = configuration_;
    }
    deliverWhenDue(configuration);
  }

  // At the configured pace: a change that comes too soon waits for its turn
  // (the newest picture by then), and so does one the consumer is not ready
  // for.
  void deliverWhenDue(const StreamConfiguration& configuration) {
    if (pending_.empty() || changes_.empty()) return;
    const auto interval = std::chrono::nanoseconds(
        static_cast<std::int64_t>(1e9 / framesPerSecond(configuration.minimumFrameInterval)));
    const auto now = std::chrono::steady_clock::now();
    const bool behind = inFlight_.load() >= std::max<std::int64_t>(configuration.queueDepth, 1);
    if (behind || (delivered_ && now < *delivered_ + interval)) {
      if (PipeWireReceiver* pacer = pacer_.load()) {
        pacer->wakeAfter(behind ? interval : *delivered_ + interval - now);
      }
      return;
    }
    delivered_ = now;
    compose(configuration);
  }

  void compose(const StreamConfiguration& configuration) {
    const std::optional<x11::CursorImage>& after = after_;
    const int height = changes_.height();
    const int width = changes_.width();
    const auto outWidth = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(configuration.width > 0 ? configuration.width : width, 1, 16384));
    const auto outHeight = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(configuration.height > 0 ? configuration.height : height, 1, 16384));
    auto sample = std::make_shared<SampleBuffer>();
    sample->frameStatus = static_cast<std::int64_t>(FrameStatus::complete);
    const bool planar = configuration.pixelFormat == kPixelFormat420PlanarFullRange;
    if (planar != lastPlanar_) pipeline_.reset();
    lastPlanar_ = planar;
    if (planar) {
      // The shared pipeline draws the pointer and re-makes only the output
      // rows the changed source rows reach.
      frames::SourcePicture picture;
      picture.pixels = changes_.picture();
      picture.width = static_cast<std::uint32_t>(width);
      picture.height = static_cast<std::uint32_t>(height);
      picture.stride = changes_.stride();
      if (!fullNext_) picture.changedRows = pending_;
      if (after && after->argb.size() >= std::size_t{after->width} * after->height) {
        picture.cursor = frames::CursorPicture{after->x - after->xhot, after->y - after->yhot, after->width,
                                               after->height, after->argb.data()};
      }
      auto frame = pipeline_.process(picture, outWidth, outHeight);
      if (!frame) return;
      sample->pixels = std::move(frame->pixels);
      sample->storage = std::move(frame->storage);
    } else {
      // The picture is the compositor's buffer: the pointer is drawn into a
      // copy, and the scaler, which reads whole words, gets one too where
      // the buffer's rows do not lie on word boundaries.
      x11::PixelView source{const_cast<std::uint8_t*>(changes_.picture()), static_cast<std::uint32_t>(width),
                            static_cast<std::uint32_t>(height), changes_.stride()};
      const bool aligned = reinterpret_cast<std::uintptr_t>(source.data) % 4 == 0 && source.stride % 4 == 0;
      if (after || !aligned) {
        const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
        scratch_.resize(rowBytes * static_cast<std::size_t>(height));
        for (int y = 0; y < height; ++y) {
          std::memcpy(&scratch_[rowBytes * static_cast<std::size_t>(y)], changes_.picture() + changes_.stride() * y,
                      rowBytes);
        }
        source = x11::PixelView{scratch_.data(), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                rowBytes};
        if (after) x11::drawCursor(*after, source, 0, 0);
      }
      const std::size_t stride = std::size_t{outWidth} * 4;
      auto buffer = std::make_shared<std::vector<std::uint8_t>>(stride * outHeight);
      x11::scalePicture(source, x11::PixelView{buffer->data(), outWidth, outHeight, stride});
      PixelBuffer picture =
          bgraPicture(static_cast<int>(outWidth), static_cast<int>(outHeight), stride, buffer->data());
      picture.source = source_;
      picture.sequence = ++sequence_;
      const bool follows = !fullNext_ && outWidth == lastOutWidth_ && outHeight == lastOutHeight_;
      if (follows) picture.changedRows = scaleRows(pending_, height, static_cast<int>(outHeight));
      sample->pixels = std::move(picture);
      sample->storage = std::move(buffer);
    }
    deliver(std::move(sample));

    pending_.clear();
    fullNext_ = false;
    lastOutWidth_ = outWidth;
    lastOutHeight_ = outHeight;
    drawnWithCursor_ = configuration.showsCursor;
    drawnCursor_ = after;
  }

  void deliverAudio(std::shared_ptr<SampleBuffer> sample, std::uint64_t recording) {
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

  void deliver(std::shared_ptr<SampleBuffer> sample) {
    std::lock_guard lock(mutex_);
    if (stopRequested_) return;
    for (const Output& out : outputs_) {
      inFlight_.fetch_add(1);
      asio::post(out.queue, [self = shared_from_this(), output = out.output, sample] {
        auto stream = self->stream_.lock();
        auto receiver = output.lock();
        if (stream && receiver) receiver->streamDidOutputSample(*stream, *sample, OutputType::screen);
        self->inFlight_.fetch_sub(1);
      });
    }
  }

  const std::shared_ptr<Bus> bus_;
  const std::shared_ptr<Displays> displays_;
  const std::weak_ptr<StreamDelegate> delegate_;
  const asio::any_io_executor completions_;
  std::weak_ptr<Stream> stream_;
  const std::uint64_t source_ = ++lastSource;

  std::mutex mutex_;  // guards the settings, the outputs and the flags
  ContentFilter filter_;
  StreamConfiguration configuration_;
  std::vector<Output> outputs_;
  std::vector<Output> audioOutputs_;
  std::uint64_t recording_ = 0;  // which recorder's blocks are still wanted
  bool running_ = false;
  bool stopRequested_ = false;
  bool failed_ = false;
  std::atomic<int> inFlight_{0};

  // Held apart from `mutex_`, which a recorder's blocks take on delivery.
  std::mutex audioMutex_;
  std::unique_ptr<x11::AudioRecorder> recorder_;

  std::mutex lifecycle_;  // start, stop and display switches, one at a time
  std::optional<OpenedSession> session_;
  std::unique_ptr<PipeWireReceiver> receiver_;
  std::shared_ptr<InputTarget> target_;
  std::shared_ptr<PortalCast> portalCast_;
  std::uint64_t portalWatch_ = 0;

  // The PipeWire thread's, reset while no receiver runs.
  FrameChanges changes_;
  std::vector<RowSpan> pending_;
  frames::FramePipeline pipeline_;
  bool lastPlanar_ = false;
  std::vector<std::uint8_t> scratch_;
  bool fullNext_ = true;
  std::uint64_t sequence_ = 0;
  std::uint32_t lastOutWidth_ = 0, lastOutHeight_ = 0;
  std::optional<x11::CursorImage> cursorPicture_;
  bool cursorVisible_ = false;
  std::uint32_t cursorSerial_ = 0;
  bool drawnWithCursor_ = true;
  std::optional<x11::CursorImage> drawnCursor_;
  std::optional<x11::CursorImage> after_;  // the cursor the next picture shows
  std::optional<std::chrono::steady_clock::time_point> delivered_;
  std::atomic<PipeWireReceiver*> pacer_{nullptr};
};

WaylandStream::WaylandStream(std::shared_ptr<Bus> bus, std::shared_ptr<Displays> displays,
                             const ContentFilter& filter, const StreamConfiguration& configuration,
                             std::weak_ptr<StreamDelegate> delegate, asio::any_io_executor completions)
    : worker_(std::make_shared<CastWorker>(std::move(bus), std::move(displays), filter, configuration,
                                           std::move(delegate), completions)),
      completions_(std::move(completions)) {}

WaylandStream::~WaylandStream() { worker_->requestStop(); }

void WaylandStream::bindSelf(std::weak_ptr<Stream> self) { worker_->bind(std::move(self)); }

std::optional<Failure> WaylandStream::addStreamOutput(std::weak_ptr<StreamOutput> output, OutputType type,
                                                      asio::any_io_executor queue) {
  worker_->addOutput(std::move(output), type, std::move(queue));
  return std::nullopt;
}

void WaylandStream::startCapture(Completion done) {
  asio::post(completions_, [worker = worker_, done = std::move(done)] { done(worker->start()); });
}

void WaylandStream::stopCapture(Completion done) {
  asio::post(completions_, [worker = worker_, done = std::move(done)] {
    worker->stop();
    done(std::nullopt);
  });
}

void WaylandStream::updateConfiguration(const StreamConfiguration& configuration, Completion done) {
  worker_->setConfiguration(configuration);
  asio::post(completions_, [worker = worker_, done = std::move(done)] {
    worker->reconcileAudio();
    done(std::nullopt);
  });
}

void WaylandStream::updateContentFilter(const ContentFilter& filter, Completion done) {
  asio::post(completions_, [worker = worker_, filter, done = std::move(done)] { done(worker->setFilter(filter)); });
}

std::shared_ptr<Stream> makeStream(std::shared_ptr<Bus> bus, std::shared_ptr<Displays> displays,
                                   const ContentFilter& filter, const StreamConfiguration& configuration,
                                   std::weak_ptr<StreamDelegate> delegate, asio::any_io_executor completions) {
  auto stream = std::make_shared<WaylandStream>(std::move(bus), std::move(displays), filter, configuration,
                                                std::move(delegate), std::move(completions));
  stream->bindSelf(stream);
  return stream;
}

}  // namespace corvane::platform::wayland
