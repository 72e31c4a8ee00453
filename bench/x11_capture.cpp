// Capture cost on a real X server (the display named by DISPLAY; scripts/
// bench-x11 starts one with changing content): grabbing a 1920x1080 monitor,
// scaling it to the "balanced" 1600x900, TurboJPEG's bare encode of those
// pixels, and a whole stream with encoding, as CPU per frame: as today, and
// with privacy on (an overlay over the monitor, left out of the picture, so
// each frame is composed in the server from the windows beneath); and a grab
// of a monitor that reaches past the screen.

#include "tests/support/scale_quality.hpp"
#include "platform/desktop.hpp"
#include "platform/image_encoder.hpp"
#include "platform/screen_capture.hpp"
#include "platform/x11/grabber_x11.hpp"
#include "platform/x11/monitors_x11.hpp"
#include "platform/x11/scaler_x11.hpp"

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <atomic>
#include <ctime>
#include <future>
#include <thread>

namespace {

using namespace corvane::platform;

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Screen {
  x11::Connection conn;
  std::optional<x11::Monitor> monitor;
  Screen() {
    auto monitors = x11::listMonitors(conn);
    if (!monitors.empty()) monitor = monitors.front();
  }
};

void BM_GrabMonitor(benchmark::State& state) {
  Screen screen;
  if (!screen.monitor) return state.SkipWithError("no X display");
  x11::Grabber grabber(screen.conn);
  for (auto _ : state) {
    benchmark::DoNotOptimize(grabber.grab(screen.monitor->x, screen.monitor->y, screen.monitor->width,
                                          screen.monitor->height));
  }
  state.counters["shm"] = grabber.usesSharedMemory();
}
BENCHMARK(BM_GrabMonitor)->Unit(benchmark::kMillisecond);

// A monitor that reaches a quarter of its width past the right edge of the
// screen: the part that exists is read, then framed in black.
void BM_GrabMonitorPastTheScreenEdge(benchmark::State& state) {
  Screen screen;
  if (!screen.monitor) return state.SkipWithError("no X display");
  x11::Grabber grabber(screen.conn);
  const std::int32_t x = static_cast<std::int32_t>(screen.conn.screen()->width_in_pixels) -
                         static_cast<std::int32_t>(screen.monitor->width * 3 / 4);
  for (auto _ : state) {
    benchmark::DoNotOptimize(grabber.grab(x, screen.monitor->y, screen.monitor->width, screen.monitor->height));
  }
}
BENCHMARK(BM_GrabMonitorPastTheScreenEdge)->Unit(benchmark::kMillisecond);

void BM_ScaleToBalanced(benchmark::State& state) {
  Screen screen;
  if (!screen.monitor) return state.SkipWithError("no X display");
  x11::Grabber grabber(screen.conn);
  grabber.grab(screen.monitor->x, screen.monitor->y, screen.monitor->width, screen.monitor->height);
  std::vector<std::uint8_t> out(1600 * 900 * 4);
  x11::PixelView src{const_cast<std::uint8_t*>(grabber.pixels()), screen.monitor->width, screen.monitor->height,
                     grabber.stride()};
  for (auto _ : state) {
    x11::scalePicture(src, {out.data(), 1600, 900, 1600 * 4});
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ScaleToBalanced)->Unit(benchmark::kMillisecond);

// The 32-bit scaler's quality on the hard picture, as PSNR of its luma
// against the float tent (bench_frame_planes gives the planes' figure).
void BM_ScaleQualityOf32BitScaler(benchmark::State& state) {
  auto picture = corvane::testing::hardPicture(1920, 1080);
  const auto reference = corvane::testing::referenceLuma(picture, 1600, 900);
  std::vector<std::uint8_t> out(1600 * 900 * 4);
  for (auto _ : state) {
    x11::scalePicture({picture.bgrx.data(), 1920, 1080, picture.stride()}, {out.data(), 1600, 900, 1600 * 4});
    benchmark::ClobberMemory();
  }
  state.counters["psnr_db"] = corvane::testing::psnr(out.data(), 1600 * 4, true, reference, 1600, 900);
  state.counters["cells_psnr_db"] = corvane::testing::psnr(out.data(), 1600 * 4, true, reference, 1600, 900, true);
}
BENCHMARK(BM_ScaleQualityOf32BitScaler)->Unit(benchmark::kMillisecond);

void BM_BareEncodeBalanced(benchmark::State& state) {
  Screen screen;
  if (!screen.monitor) return state.SkipWithError("no X display");
  x11::Grabber grabber(screen.conn);
  grabber.grab(screen.monitor->x, screen.monitor->y, screen.monitor->width, screen.monitor->height);
  std::vector<std::uint8_t> out(1600 * 900 * 4);
  x11::scalePicture({const_cast<std::uint8_t*>(grabber.pixels()), screen.monitor->width, screen.monitor->height,
                     grabber.stride()},
                    {out.data(), 1600, 900, 1600 * 4});
  // TurboJPEG's own encode of the 32-bit pixels (4:2:0, quality 72, fast
  // DCT): the reference a frame's cost is held against.
  tjhandle handle = tjInitCompress();
  unsigned long capacity = tjBufSize(1600, 900, TJSAMP_420);
  unsigned char* buffer = tjAlloc(static_cast<int>(capacity));
  unsigned long bytes = 0;
  for (auto _ : state) {
    bytes = capacity;
    tjCompress2(handle, out.data(), 1600, 1600 * 4, 900, TJPF_BGRA, &buffer, &bytes, TJSAMP_420, 72,
                TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
  }
  tjFree(buffer);
  tjDestroy(handle);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BareEncodeBalanced)->Unit(benchmark::kMillisecond);

// The same at each preset's size and quality: width, height, quality.
void BM_BareEncodeAt(benchmark::State& state) {
  Screen screen;
  if (!screen.monitor) return state.SkipWithError("no X display");
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  x11::Grabber grabber(screen.conn);
  grabber.grab(screen.monitor->x, screen.monitor->y, screen.monitor->width, screen.monitor->height);
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  x11::scalePicture({const_cast<std::uint8_t*>(grabber.pixels()), screen.monitor->width, screen.monitor->height,
                     grabber.stride()},
                    {out.data(), w, h, std::size_t{w} * 4});
  tjhandle handle = tjInitCompress();
  unsigned long capacity = tjBufSize(static_cast<int>(w), static_cast<int>(h), TJSAMP_420);
  unsigned char* buffer = tjAlloc(static_cast<int>(capacity));
  unsigned long bytes = 0;
  for (auto _ : state) {
    bytes = capacity;
    tjCompress2(handle, out.data(), static_cast<int>(w), static_cast<int>(w * 4), static_cast<int>(h), TJPF_BGRA,
                &buffer, &bytes, TJSAMP_420, static_cast<int>(state.range(2)), TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
  }
  tjFree(buffer);
  tjDestroy(handle);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BareEncodeAt)
    ->Args({1600, 900, 72})
    ->Args({960, 540, 55})
    ->Args({2560, 1440, 90})
    ->Unit(benchmark::kMillisecond);

// The stream as the agent runs it, with each complete frame encoded on the
// frames queue by the agent's own encoder (planes as they are, and only the
// changed MCU rows of a picture that lists them): process CPU per frame.
class EncodingOutput final : public StreamOutput, public StreamDelegate {
 public:
  void streamDidOutputSample(Stream&, const SampleBuffer& sample, OutputType) override {
    if (sample.frameStatus != 0 || !sample.pixels) return;
    if (!encoder_->encodeJpeg(*sample.pixels, 0.72).empty()) frames.fetch_add(1);
  }
  void streamDidStop(Stream&, const Failure&) override {}
  std::atomic<int> frames{0};

 private:
  std::unique_ptr<ImageEncoder> encoder_ = makeJpegImageEncoder();
};

void streamBalanced(benchmark::State& state, bool privacy, std::uint32_t format = kPixelFormat32BGRA) {
  asio::io_context main;
  auto service = makeSystemScreenCapture(main);
  auto desktop = makeSystemDesktop(main);
  std::promise<ShareableContent> content;
  service->getShareableContent(false, true, [&](ShareableContent c, std::optional<Failure>) {
    content.set_value(std::move(c));
  });
  auto displays = content.get_future().get().displays;
  if (displays.empty()) return state.SkipWithError("no X display");
  asio::thread_pool queue(1);
  auto output = std::make_shared<EncodingOutput>();
  StreamConfiguration config;
  config.width = displays[0].width * 1600 / std::max<std::int64_t>(displays[0].width, 1600);
  config.height = displays[0].height * config.width / displays[0].width;
  config.minimumFrameInterval = {1, 20};
  config.queueDepth = 3;
  config.pixelFormat = format;
  std::unique_ptr<OverlayWindow> overlay;
  std::vector<Window> excluded;
  if (privacy) {
    const Rect bounds = service->displayBounds(displays[0].id);
    OverlayWindowRequest request;
    request.contentRect = bounds;
    request.ignoresMouseEvents = true;
    request.label = {"Corvane \u00b7 Ctrl/Cmd + Shift + Esc", Colour::white(), TextAlignment::Centre,
                     {0, bounds.height * 0.5, bounds.width, 50}};
    overlay = desktop->createOverlayWindow(request);
    if (!overlay) return state.SkipWithError("no overlay window");
    overlay->orderFrontRegardless();
    excluded.push_back({overlay->windowNumber(), 0, true});
  }
  for (auto _ : state) {
    auto stream = service->createStream({displays[0], excluded}, config, output);
    stream->addStreamOutput(output, OutputType::screen, asio::make_strand(queue));
    std::promise<void> started;
    stream->startCapture([&](std::optional<Failure>) { started.set_value(); });
    started.get_future().get();
    const double cpu0 = processCpuSeconds();
    const int frames0 = output->frames.load();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double cpu = processCpuSeconds() - cpu0;
    const int frames = output->frames.load() - frames0;
    std::promise<void> stopped;
    stream->stopCapture([&](std::optional<Failure>) { stopped.set_value(); });
    stopped.get_future().get();
    state.counters["fps"] = frames / 5.0;
    state.counters["cpu_ms_per_frame"] = frames > 0 ? cpu * 1000 / frames : 0;
  }
}
void BM_StreamBalanced(benchmark::State& state) { streamBalanced(state, false); }
BENCHMARK(BM_StreamBalanced)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The stream delivering planes: the grab of the damaged rows, converted and
// re-scaled where they changed, encoded from the planes.
void BM_StreamBalancedPlanes(benchmark::State& state) {
  streamBalanced(state, false, kPixelFormat420PlanarFullRange);
}
BENCHMARK(BM_StreamBalancedPlanes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamBalancedPlanesPrivacy(benchmark::State& state) {
  streamBalanced(state, true, kPixelFormat420PlanarFullRange);
}
BENCHMARK(BM_StreamBalancedPlanesPrivacy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamBalancedPrivacy(benchmark::State& state) { streamBalanced(state, true); }
BENCHMARK(BM_StreamBalancedPrivacy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
