// The Wayland backend's services against a headless mutter the test starts:
// the catalogue and screens, frames of a test window (and none while nothing
// changes), input reaching that window, a monitor added at run time and a
// stream switched to it, computer audio through PipeWire's PulseAudio
// service, the refusing safety answers and a compositor that goes away.

#include "platform/linux/backends_linux.hpp"
#include "platform/wayland/bus_wayland.hpp"
#include "platform/wayland/pipewire_wayland.hpp"
#include "tests/wayland/headless_mutter.hpp"
#include "tests/wayland/test_client.hpp"
#include "tests/wayland/virtual_monitor.hpp"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace corvane::platform {
namespace backend_test {
namespace {

using namespace std::chrono_literals;

struct Received {
  int width = 0, height = 0;
  std::vector<std::uint8_t> bgra;
  std::uint64_t source = 0, sequence = 0;
  std::optional<std::vector<RowSpan>> changedRows;
  std::uint32_t rgbAt(int x, int y) const {
    const std::uint8_t* p = bgra.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
  }
  // The bounding box of the pixels near `colour`: x, y, width, height. Near,
  // not equal: mutter 43 drops a redraw that comes sooner than its frame
  // limit and never sends it later, so the last step of a window's fade-in
  // may be missing from the cast until the next redraw.
  std::optional<std::array<int, 4>> boxOf(std::uint32_t colour) const {
    auto near = [](std::uint32_t a, std::uint32_t b) {
      for (int shift = 0; shift < 24; shift += 8) {
        if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > 64) return false;
      }
      return true;
    };
    int x0 = width, y0 = height, x1 = -1, y1 = -1;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        if (!near(rgbAt(x, y), colour)) continue;
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
    }
    if (x1 < 0) return std::nullopt;
    return std::array<int, 4>{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
  }
};

class Recorder final : public StreamOutput, public StreamDelegate {
 public:
  void streamDidOutputSample(Stream&, const SampleBuffer& sample, OutputType type) override {
    if (type == OutputType::audio) return heard(sample);
    if (type != OutputType::screen || sample.frameStatus != 0 || !sample.pixels) return;
    Received r;
    r.width = sample.pixels->width;
    r.height = sample.pixels->height;
    r.source = sample.pixels->source;
    r.sequence = sample.pixels->sequence;
    r.changedRows = sample.pixels->changedRows;
    for (int row = 0; row < r.height; ++row) {
      const std::uint8_t* from = sample.pixels->data + row * sample.pixels->bytesPerRow;
      r.bgra.insert(r.bgra.end(), from, from + r.width * 4);
    }
    std::lock_guard lock(mutex_);
    pictures_.push_back(std::move(r));
    changed_.notify_all();
  }
  void streamDidStop(Stream&, const Failure& failure) override {
    std::lock_guard lock(mutex_);
    failure_ = failure;
    changed_.notify_all();
  }
  // The first picture after the n-th for which `want` holds.
  std::optional<Received> waitFor(std::size_t after, const std::function<bool(const Received&)>& want,
                                  std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    std::optional<Received> found;
    changed_.wait_for(lock, timeout, [&] {
      for (std::size_t i = after; i < pictures_.size(); ++i) {
        if (want(pictures_[i])) {
          found = pictures_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return pictures_.size();
  }
  // Audio blocks so far, and those whose loudest sample passes `level`.
  std::pair<std::size_t, std::size_t> audio(float level) {
    std::lock_guard lock(mutex_);
    std::size_t loud = 0;
    for (float peak : peaks_) loud += peak > level ? 1 : 0;
    return {peaks_.size(), loud};
  }
  bool waitForLoudAudio(float level, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return std::any_of(peaks_.begin(), peaks_.end(), [&](float p) { return p > level; });
    });
  }
  std::optional<Failure> waitForFailure(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return failure_.has_value(); });
    return failure_;
  }

 private:
  void heard(const SampleBuffer& sample) {
    float peak = 0;
    for (const AudioBuffer& b : sample.audioBuffers.mBuffers) {
      const auto* f = static_cast<const float*>(b.mData);
      for (std::size_t i = 0; f && i < b.mDataByteSize / sizeof(float); ++i) peak = std::max(peak, std::abs(f[i]));
    }
    std::lock_guard lock(mutex_);
    peaks_.push_back(peak);
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<float> peaks_;  // of each audio block
  std::vector<Received> pictures_;
  std::optional<Failure> failure_;
};

std::optional<Failure> await(const std::function<void(Completion)>& call) {
  std::promise<std::optional<Failure>> done;
  auto answer = done.get_future();
  call([&](std::optional<Failure> f) { done.set_value(std::move(f)); });
  if (answer.wait_for(15s) != std::future_status::ready) return Failure{"test", -1, "no completion"};
  return answer.get();
}

class WaylandBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = testing::HeadlessMutter::missingPrograms(); !missing.empty()) GTEST_SKIP() << missing;
    mutter_.emplace();
    ASSERT_TRUE(mutter_->running()) << mutter_->problem() << "\n" << mutter_->compositorLog();
    ASSERT_EQ(linux_desktop::chosenBackend(), linux_desktop::Backend::wayland);
    loop_ = std::thread([this] { main_.run(); });
  }
  void TearDown() override {
    if (stream_) await([&](Completion c) { stream_->stopCapture(std::move(c)); });
    stream_.reset();
    capture_.reset();
    work_.reset();
    if (loop_.joinable()) loop_.join();
    // Main-loop services go once their loop has stopped, as in the agent.
    input_.reset();
    desktop_.reset();
  }

  ShareableContent content() {
    std::promise<std::pair<ShareableContent, std::optional<Failure>>> done;
    auto answer = done.get_future();
    capture_->getShareableContent(false, false, [&](ShareableContent c, std::optional<Failure> f) {
      done.set_value({std::move(c), std::move(f)});
    });
    EXPECT_EQ(answer.wait_for(5s), std::future_status::ready);
    auto [c, failure] = answer.get();
    EXPECT_FALSE(failure) << failure->description;
    return c;
  }

  // A started stream of the first display at its own size.
  void startStream(StreamConfiguration configuration = {}) {
    auto displays = content().displays;
    ASSERT_FALSE(displays.empty());
    configuration.minimumFrameInterval = {1, 10};
    stream_ = capture_->createStream({displays[0], {}}, configuration, recorder_);
    ASSERT_FALSE(stream_->addStreamOutput(recorder_, OutputType::screen, main_.get_executor()));
    auto failure = await([&](Completion c) { stream_->startCapture(std::move(c)); });
    ASSERT_FALSE(failure) << failure->description << "\n" << mutter_->compositorLog();
  }

  std::optional<testing::HeadlessMutter> mutter_;
  asio::io_context main_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(main_);
  std::thread loop_;
  std::unique_ptr<ScreenCapture> capture_ = nullptr;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<Stream> stream_;
  std::unique_ptr<InputEvents> input_;
  std::unique_ptr<Desktop> desktop_;
};

constexpr std::uint32_t kRed = 0xff0000, kCyan = 0x00ffff;

// A picture of the window once it is fully shown: at its size and opaque
// (its middle exactly its colour), the opening animation over.
std::function<bool(const Received&)> shown(std::uint32_t colour, int width, int height) {
  return [=](const Received& r) {
    auto box = r.boxOf(colour);
    return box && std::abs((*box)[2] - width) <= 2 && std::abs((*box)[3] - height) <= 2 &&
           r.rgbAt((*box)[0] + (*box)[2] / 2, (*box)[1] + (*box)[3] / 2) == colour;
  };
}

TEST_F(WaylandBackend, TheCatalogueScreensAndBoundsShowTheVirtualMonitor) {
  capture_ = wayland::makeScreenCapture(main_);
  auto displays = content().displays;
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].width, 1280);
  EXPECT_EQ(displays[0].height, 720);
  EXPECT_EQ(capture_->displayBounds(displays[0].id), (Rect{0, 0, 1280, 720}));
  EXPECT_EQ(capture_->displayBounds(displays[0].id + 100), Rect{}) << "an unknown display";
  EXPECT_TRUE(content().windows.empty()) << "the compositor lists no windows to us";

  auto& desktop = desktop_ = wayland::makeDesktop(main_);
  EXPECT_EQ(desktop->screens(), (std::optional<std::vector<Screen>>{{{Rect{0, 0, 1280, 720}}}}));
}

TEST_F(WaylandBackend, FramesShowTheWindowAreNumberedAndStopWhileNothingChanges) {
  testing::WaylandTestClient client(400, 300, "ff0000");
  ASSERT_TRUE(client.next("ready")) << client.process().stderrText();
  capture_ = wayland::makeScreenCapture(main_);
  StreamConfiguration half;
  half.width = 640;
  half.height = 360;
  half.showsCursor = false;
  startStream(half);

  // Once the opening animation is over: the window at its size, scaled by
  // half, give or take the edges.
  auto first = recorder_->waitFor(0, shown(kRed, 200, 150));
  ASSERT_TRUE(first) << "no picture shows the window among " << recorder_->count();
  EXPECT_EQ(first->width, 640);
  EXPECT_EQ(first->height, 360);
  EXPECT_NE(first->source, 0u);
  EXPECT_GE(first->sequence, 1u);

  // Still: once the compositor has settled, nothing more is delivered, though
  // the window is still drawn again (the same picture) meanwhile.
  std::size_t settled = recorder_->count();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = recorder_->count();
    if (now == settled) break;
    settled = now;
  }
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(recorder_->count(), settled) << "pictures of a screen where nothing changed";

  // A change of the window alone: the next picture follows the last one and
  // names only rows of the window as changed.
  auto& input = input_ = wayland::makeInputEvents(main_);
  asio::post(main_, [&] {
    input->post(*input->createKeyboardEvent(0, true));  // "A"
    input->post(*input->createKeyboardEvent(0, false));
  });
  auto recoloured = recorder_->waitFor(settled, [](const Received& r) { return r.boxOf(kCyan).has_value(); });
  ASSERT_TRUE(recoloured) << "the window did not change colour";
  EXPECT_EQ(recoloured->source, first->source);
  ASSERT_TRUE(recoloured->changedRows);
  ASSERT_FALSE(recoloured->changedRows->empty());
  const auto cyan = *recoloured->boxOf(kCyan);
  for (const RowSpan& r : *recoloured->changedRows) {
    // Tile rows of 64 source pixels, 32 here, and a row each side.
    EXPECT_GE(r.begin, cyan[1] - 33) << r.begin;
    EXPECT_LE(r.end, cyan[1] + cyan[3] + 33) << r.end;
  }
}

// Two redraws close together, the second before the stream's next turn: the
// second is held back and still delivered when its turn comes, so the stream
// ends on the window as it is.
TEST_F(WaylandBackend, APictureThatComesTooSoonIsDeliveredInItsTurn) {
  testing::WaylandTestClient client(400, 300, "ff0000", {"still"});
  ASSERT_TRUE(client.next("ready"));
  capture_ = wayland::makeScreenCapture(main_);
  StreamConfiguration slow;
  slow.showsCursor = false;
  startStream(slow);
  // By hue, not exact colour: without repaints of its own the window may
  // keep a step of its opening fade in the cast (mutter drops a redraw that
  // comes too soon), so its red may be darker.
  auto shows = [](std::uint32_t colour, std::uint32_t not_) {
    auto has = [](const Received& r, std::uint32_t c) {
      for (int y = 0; y < r.height; y += 4) {
        for (int x = 0; x < r.width; x += 4) {
          const std::uint32_t p = r.rgbAt(x, y);
          bool match = true;
          for (int shift = 0; shift < 24; shift += 8) {
            const bool on = ((c >> shift) & 0xff) != 0;
            const int v = static_cast<int>((p >> shift) & 0xff);
            match = match && (on ? v >= 96 : v < 48);
          }
          if (match) return true;
        }
      }
      return false;
    };
    return [=](const Received& r) { return has(r, colour) && !has(r, not_); };
  };
  ASSERT_TRUE(recorder_->waitFor(0, shows(kRed, kCyan))) << "no picture shows the window";

  auto& input = input_ = wayland::makeInputEvents(main_);
  const std::size_t before = recorder_->count();
  auto pressA = [&] {
    asio::post(main_, [&] {
      input->post(*input->createKeyboardEvent(0, true));
      input->post(*input->createKeyboardEvent(0, false));
    });
  };
  // Cyan. A first key can come before the compositor has made the virtual
  // keyboard on a slow machine; it is pressed again then.
  std::optional<Received> cyan;
  for (int attempt = 0; attempt < 3 && !cyan; ++attempt) {
    pressA();
    cyan = recorder_->waitFor(before, shows(kCyan, kRed), 3s);
  }
  ASSERT_TRUE(cyan) << "the window did not change colour";
  // Red again, well inside the stream's interval after that picture.
  pressA();
  auto red = recorder_->waitFor(before, [&](const Received& r) { return r.sequence > cyan->sequence && shows(kRed, kCyan)(r); });
  if (!red) {
    while (client.next("key", 100ms)) {
    }
  }
  ASSERT_TRUE(red) << "the last redraw never arrived: " << recorder_->count() - before
                   << " pictures since the keys; the window saw:\n" << ::testing::PrintToString(client.lines());
  EXPECT_TRUE(red->changedRows) << "it follows the one before";
}

TEST_F(WaylandBackend, KeysButtonsMotionAndTheWheelReachTheWindow) {
  testing::WaylandTestClient client(400, 300, "ff0000");
  ASSERT_TRUE(client.next("ready"));
  capture_ = wayland::makeScreenCapture(main_);
  StreamConfiguration configuration;
  configuration.showsCursor = false;
  startStream(configuration);
  auto picture = recorder_->waitFor(0, shown(kRed, 400, 300));
  ASSERT_TRUE(picture) << recorder_->count() << " pictures, none with the window";
  const auto box = *picture->boxOf(kRed);
  const Point inside{box[0] + 100.0, box[1] + 50.0};

  auto& input = input_ = wayland::makeInputEvents(main_);
  EXPECT_EQ(input->pixelsPerWheelNotch(), 100);
  asio::post(main_, [&] {
    // Posted at once: the first events of a session must not be lost while
    // the compositor makes its devices.
    input->post(*input->createMouseEvent(EventType::MouseMoved, inside, MouseButton::Left));
    input->post(*input->createMouseEvent(EventType::LeftMouseDown, inside, MouseButton::Left));
    input->post(*input->createMouseEvent(EventType::LeftMouseUp, inside, MouseButton::Left));
    input->post(*input->createMouseEvent(EventType::RightMouseDown, inside, MouseButton::Right));
    input->post(*input->createMouseEvent(EventType::RightMouseUp, inside, MouseButton::Right));
    input->post(*input->createKeyboardEvent(0, true));   // A: evdev 30
    input->post(*input->createKeyboardEvent(0, false));
    input->post(*input->createKeyboardEvent(36, true));  // Return: evdev 28
    input->post(*input->createKeyboardEvent(36, false));
    input->post(*input->createScrollWheelEvent(ScrollUnits::Line, -2));  // two notches down
    input->post(*input->createKeyboardEvent(0xffff, true));  // no such key: dropped
  });
  for (const char* line : {"button 272 1", "button 272 0", "button 273 1", "button 273 0", "key 30 1", "key 30 0",
                           "key 28 1", "key 28 0"}) {
    EXPECT_TRUE(client.next(line)) << line << " not among:\n" << ::testing::PrintToString(client.lines());
  }
  // Two notches down, however the compositor splits them into steps.
  int steps = 0;
  for (const std::string& l : client.lines()) {
    if (l.rfind("axis ", 0) == 0) steps += std::stoi(l.substr(5));
  }
  while (steps < 2) {
    auto axis = client.next("axis ");
    if (!axis) break;
    steps += std::stoi(axis->substr(5));
  }
  EXPECT_EQ(steps, 2) << ::testing::PrintToString(client.lines());
  // The pointer went where it was sent, in window coordinates.
  bool at = false;
  for (const std::string& l : client.lines()) at = at || l == "motion 100 50" || l == "enter 100 50";
  EXPECT_TRUE(at) << ::testing::PrintToString(client.lines());
  EXPECT_EQ(std::count(client.lines().begin(), client.lines().end(), "key 30 1"), 1);

  // An event's own modifiers, whatever the keys held: Shift pressed just for
  // a "B" whose flags name it, and a held Shift lifted just for one whose
  // flags leave it out.
  auto keyWith = [&](std::uint16_t key, std::uint64_t flags) {
    auto e = *input->createKeyboardEvent(key, true);
    e.flags = flags;
    input->post(e);
    input->post(*input->createKeyboardEvent(key, false));
  };
  asio::post(main_, [&] { keyWith(11, event_flags::kShift); });
  for (const char* line : {"key 42 1", "key 48 1", "key 42 0", "key 48 0"}) {
    EXPECT_TRUE(client.next(line)) << line << " not among:\n" << ::testing::PrintToString(client.lines());
  }
  asio::post(main_, [&] {
    input->post(*input->createKeyboardEvent(56, true));  // Shift held
    keyWith(11, 0);
    input->post(*input->createKeyboardEvent(56, false));
  });
  for (const char* line : {"key 42 1", "key 42 0", "key 48 1", "key 42 1", "key 48 0", "key 42 0"}) {
    EXPECT_TRUE(client.next(line)) << line << " not among:\n" << ::testing::PrintToString(client.lines());
  }
}

// The pointer as the cast's cursor metadata shows it. Mutter 43 headless
// sends the position but no cursor picture (its bitmaps come without a
// format), so a move over a still screen changes nothing we draw: it may
// bring a picture of the rows the cursor touches, never a whole new one.
TEST_F(WaylandBackend, ThePointerFollowsTheCursorMetadataAndItsMovesCostNoWholePicture) {
  capture_ = wayland::makeScreenCapture(main_);
  auto& desktop = desktop_ = wayland::makeDesktop(main_);
  startStream();  // at the monitor's size, with the cursor
  ASSERT_TRUE(recorder_->waitFor(0, [](const Received&) { return true; }));

  auto& input = input_ = wayland::makeInputEvents(main_);
  auto moveTo = [&](Point p) {
    asio::post(main_, [&, p] { input->post(*input->createMouseEvent(EventType::MouseMoved, p, MouseButton::Left)); });
    std::optional<Point> at;
    for (int i = 0; i < 100 && !(at && std::abs(at->x - p.x) < 1 && std::abs(at->y - p.y) < 1); ++i) {
      std::this_thread::sleep_for(20ms);
      at = desktop->pointerLocation();
    }
    return at;
  };
  auto at = moveTo({300, 300});
  ASSERT_TRUE(at) << "the cast never showed the pointer";
  EXPECT_NEAR(at->x, 300, 1);
  EXPECT_NEAR(at->y, 300, 1);
  std::size_t settled = recorder_->count();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(150ms);
    if (recorder_->count() == settled) break;
    settled = recorder_->count();
  }

  at = moveTo({700, 500});
  ASSERT_TRUE(at);
  EXPECT_NEAR(at->x, 700, 1);
  EXPECT_NEAR(at->y, 500, 1);
  std::this_thread::sleep_for(300ms);
  for (std::size_t n = settled; n < recorder_->count(); ++n) {
    auto picture = recorder_->waitFor(n, [](const Received&) { return true; }, 0s);
    ASSERT_TRUE(picture);
    ASSERT_TRUE(picture->changedRows) << "a pointer move numbered as a new start";
    int rows = 0;
    for (const RowSpan& r : *picture->changedRows) rows += r.end - r.begin;
    EXPECT_LT(rows, 720 / 2) << "a pointer move over a still screen changed most rows";
  }
}

// The pointer's picture comes from the cursor metadata too: a window that
// sets a cursor of its own (a 16x16 magenta square, hotspot at its corner)
// has it drawn into the frames where the pointer is, and only there.
TEST_F(WaylandBackend, AClientsCursorPictureIsDrawnWhereThePointerIs) {
  testing::WaylandTestClient client(1280, 720, "808080", {"cursor"});
  ASSERT_TRUE(client.next("ready"));
  capture_ = wayland::makeScreenCapture(main_);
  startStream();
  ASSERT_TRUE(recorder_->waitFor(0, [](const Received&) { return true; }));
  auto& input = input_ = wayland::makeInputEvents(main_);
  constexpr std::uint32_t kMagenta = 0xff00ff;
  for (Point p : {Point{300, 300}, Point{700, 500}}) {
    // The window's own redraws over first, so that only the cursor changes.
    std::size_t settled = recorder_->count();
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(150ms);
      if (recorder_->count() == settled) break;
      settled = recorder_->count();
    }
    const std::size_t before = recorder_->count();
    std::optional<Received> picture;
    // Moved again if nothing showed it: on a slow machine the first motion
    // can come before the compositor has made the virtual pointer.
    for (int attempt = 0; attempt < 3 && !picture; ++attempt) {
      asio::post(main_, [&, p] { input->post(*input->createMouseEvent(EventType::MouseMoved, p, MouseButton::Left)); });
      picture = recorder_->waitFor(before, [&](const Received& r) {
        auto box = r.boxOf(kMagenta);
        return box && std::abs((*box)[0] - p.x) <= 1 && std::abs((*box)[1] - p.y) <= 1;
      }, 3s);
    }
    ASSERT_TRUE(picture) << "no picture shows the cursor at " << p.x << "," << p.y << "; the client saw:\n"
                         << ::testing::PrintToString(client.lines());
    auto box = picture->boxOf(kMagenta);
    EXPECT_EQ((*box)[2], 16);
    EXPECT_EQ((*box)[3], 16);
    // Over the settled window, a move re-makes only the rows the cursor
    // left and entered (a row more each side for the scaler).
    if (p.x == 700) {
      ASSERT_TRUE(picture->changedRows) << "a pointer move numbered as a new start";
      int rows = 0;
      for (const RowSpan& r : *picture->changedRows) rows += r.end - r.begin;
      EXPECT_LE(rows, 2 * (16 + 2)) << "a cursor move changed more rows than the cursor covers";
    }
  }
}

TEST_F(WaylandBackend, AMonitorAddedAtRunTimeIsAScreenChange) {
  auto& desktop = desktop_ = wayland::makeDesktop(main_);
  // The handler owns what it touches and is taken away before the test ends:
  // the monitor going away at the end is another change, which the main loop
  // still serves after this body has returned.
  auto changed = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::once_flag>();
  auto changes = changed->get_future();
  std::promise<std::uint64_t> subscribed;
  asio::post(main_, [&] {
    subscribed.set_value(desktop->subscribeScreenChanges(
        [changed, once] { std::call_once(*once, [&] { changed->set_value(); }); }));
  });
  const std::uint64_t token = subscribed.get_future().get();
  ASSERT_EQ(desktop->screens().value_or(std::vector<Screen>{}).size(), 1u);

  {
    testing::VirtualMonitor second;
    ASSERT_EQ(second.problem(), "");
    ASSERT_EQ(changes.wait_for(10s), std::future_status::ready) << "no screen change";
    EXPECT_EQ(desktop->screens().value_or(std::vector<Screen>{}).size(), 2u);
    capture_ = wayland::makeScreenCapture(main_);
    EXPECT_EQ(content().displays.size(), 2u);
  }
  std::promise<void> unsubscribed;
  asio::post(main_, [&] {
    desktop->unsubscribeScreenChanges(token);
    unsubscribed.set_value();
  });
  unsubscribed.get_future().wait();
}

TEST_F(WaylandBackend, AStreamSwitchedToAnotherMonitorKeepsRunning) {
  capture_ = wayland::makeScreenCapture(main_);
  const std::uint32_t first = content().displays.at(0).id;
  startStream();
  ASSERT_TRUE(recorder_->waitFor(0, [](const Received&) { return true; })) << "no first picture";
  testing::VirtualMonitor second;
  ASSERT_EQ(second.problem(), "");
  std::optional<Display> other;
  for (int i = 0; i < 100 && !other; ++i) {
    for (const Display& d : content().displays) {
      if (d.id != first) other = d;
    }
    if (!other) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(other) << "the second monitor was not listed";

  const std::size_t before = recorder_->count();
  auto failure = await([&](Completion c) { stream_->updateContentFilter({*other, {}}, std::move(c)); });
  ASSERT_FALSE(failure) << failure->description;
  // The first picture of the new cast is whole (it follows nothing).
  EXPECT_TRUE(recorder_->waitFor(before, [](const Received& r) { return !r.changedRows; }))
      << "no picture of the other monitor";
  // Ending the first cast is the switch's own doing, not a lost compositor.
  EXPECT_FALSE(recorder_->waitForFailure(500ms)) << recorder_->waitForFailure()->description;
}

// Both monitors still: each gives its whole first picture every time the
// stream turns to it (mutter 43 with two monitors answers a new cast with
// cursor-only buffers, and now and then never with the picture, most often
// on the monitor with the pointer). Mutter paints each monitor's background
// in a colour of its own.
TEST_F(WaylandBackend, EachOfTwoStillMonitorsGivesItsPictureEveryTimeTheStreamTurnsToIt) {
  testing::VirtualMonitor second;
  ASSERT_EQ(second.problem(), "");
  capture_ = wayland::makeScreenCapture(main_);
  std::vector<Display> displays;
  for (int i = 0; i < 100 && displays.size() < 2; ++i) {
    displays = content().displays;
    if (displays.size() < 2) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(displays.size(), 2u) << "the second monitor was not listed";
  startStream();
  auto centre = [](const Received& r) { return r.rgbAt(r.width / 2, r.height / 2); };
  auto near = [](std::uint32_t a, std::uint32_t b) {
    for (int shift = 0; shift < 24; shift += 8) {
      if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > 16) return false;
    }
    return true;
  };
  auto first = recorder_->waitFor(0, [](const Received&) { return true; });
  ASSERT_TRUE(first) << "no picture of the first monitor";
  // The second monitor's colour is learnt from its first picture: any other.
  std::optional<std::uint32_t> colours[2] = {centre(*first), std::nullopt};

  auto turnTo = [&](std::size_t index) {
    const std::size_t before = recorder_->count();
    auto failure = await([&](Completion c) { stream_->updateContentFilter({displays[index], {}}, std::move(c)); });
    EXPECT_FALSE(failure) << failure->description;
    // The new cast's first picture: whole, and of that monitor.
    return recorder_->waitFor(before, [&](const Received& r) {
      if (r.changedRows) return false;
      return colours[index] ? near(centre(r), *colours[index]) : !near(centre(r), *colours[0]);
    });
  };
  auto other = turnTo(1);
  ASSERT_TRUE(other) << "no picture of the second monitor";
  colours[1] = centre(*other);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(turnTo(0)) << "no picture of the first monitor again";
    EXPECT_TRUE(turnTo(1)) << "no picture of the second monitor again";
  }
  EXPECT_FALSE(recorder_->waitForFailure(100ms));
}

TEST_F(WaylandBackend, ComputerAudioComesFromThePulseServiceAndEndsWithTheStream) {
  if (auto why = mutter_->startSoundServer(); !why.empty()) GTEST_SKIP() << why;
  capture_ = wayland::makeScreenCapture(main_);
  StreamConfiguration configuration;
  configuration.capturesAudio = true;
  stream_ = capture_->createStream({content().displays.at(0), {}}, configuration, recorder_);
  ASSERT_FALSE(stream_->addStreamOutput(recorder_, OutputType::screen, main_.get_executor()));
  ASSERT_FALSE(stream_->addStreamOutput(recorder_, OutputType::audio, main_.get_executor()));
  auto failure = await([&](Completion c) { stream_->startCapture(std::move(c)); });
  ASSERT_FALSE(failure) << failure->description;

  auto tone = mutter_->playTone(440, 3);
  EXPECT_TRUE(recorder_->waitForLoudAudio(0.2f, 5s)) << "no tone among " << recorder_->audio(0).first << " blocks";

  EXPECT_FALSE(await([&](Completion c) { stream_->stopCapture(std::move(c)); }));
  stream_.reset();
  // A block read before the stop may still be on its way; then no more.
  std::this_thread::sleep_for(200ms);
  const std::size_t stopped = recorder_->audio(0).first;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(recorder_->audio(0).first, stopped) << "audio after the stream stopped";
}

TEST_F(WaylandBackend, SafetyServicesRefuseWhatTheCompositorDoesNotAllow) {
  auto& desktop = desktop_ = wayland::makeDesktop(main_);
  auto& input = input_ = wayland::makeInputEvents(main_);
  auto permissions = wayland::makePermissions(1s);
  EXPECT_FALSE(desktop->createOverlayWindow({}));
  EXPECT_FALSE(input->createEventTap(~0ull, [](EventType, const InputEvent&) { return TapVerdict::Pass; }));
  EXPECT_FALSE(desktop->frontmostApplication()) << "not known on Wayland";
  EXPECT_FALSE(desktop->onScreenWindows());
  EXPECT_FALSE(desktop->pointerLocation()) << "no cast shows it yet";
  EXPECT_TRUE(permissions->screenRecordingAllowed());
  EXPECT_TRUE(permissions->accessibilityTrusted(false));

  mutter_->killCompositor();
  bool withdrawn = false;
  for (int i = 0; i < 100 && !withdrawn; ++i) {
    withdrawn = !permissions->screenRecordingAllowed() && !permissions->accessibilityTrusted(false);
    if (!withdrawn) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(withdrawn) << "a compositor that went away still counted";
}

TEST_F(WaylandBackend, TheCompositorGoingAwayStopsTheStreamAsInterrupted) {
  capture_ = wayland::makeScreenCapture(main_);
  startStream();
  ASSERT_TRUE(recorder_->waitFor(0, [](const Received&) { return true; })) << "no first picture";
  mutter_->killCompositor();
  auto failure = recorder_->waitForFailure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->domain, kStreamErrorDomain);
  EXPECT_EQ(failure->code, kStreamErrorConnectionInterrupted);

  // And a new stream cannot start without it.
  auto again = capture_->createStream({{1, 1280, 720}, {}}, {}, recorder_);
  auto refused = await([&](Completion c) { again->startCapture(std::move(c)); });
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->code, 0);
}

}  // namespace
}  // namespace backend_test
}  // namespace corvane::platform
