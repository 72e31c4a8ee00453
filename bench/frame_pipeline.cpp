// From a BGRA picture to a written "frame" line: the whole per-frame path of a
// channel (JPEG encoding, Base64, the line, the write to /dev/null), side by
// side with TurboJPEG's own encoding of the same pixels. The difference is
// what the channel adds on top of the encoder.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include "agent/base64.hpp"
#include "agent/capture/capture.hpp"
#include "agent/protocol.hpp"
#include "platform/clock.hpp"
#include "platform/image_encoder.hpp"
#include "platform/sim/application_sim.hpp"
#include "platform/sim/desktop_sim.hpp"
#include "platform/sim/input_events_sim.hpp"
#include "platform/sim/permissions_sim.hpp"
#include "platform/sim/screen_capture_sim.hpp"

namespace corvane {
namespace {

// Something like a desktop: smooth gradients, flat panels and busy patches
// (text, photos) over about a fifth of the area. Neither a flat colour (too
// easy) nor pure noise (harder than any real screen).
std::vector<std::uint8_t> desktopPicture(int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  std::uint32_t seed = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      auto* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      const bool panel = (x / 320 + y / 200) % 3 == 0;
      const bool busy = ((x / 64) * 7 + (y / 48) * 13) % 5 == 0;
      if (busy) {
        seed = seed * 1664525u + 1013904223u;
        const std::uint8_t v = static_cast<std::uint8_t>(seed >> 24);
        p[0] = v;
        p[1] = static_cast<std::uint8_t>(v ^ 0x5A);
        p[2] = static_cast<std::uint8_t>(255 - v);
      } else if (panel) {
        p[0] = 236;
        p[1] = 236;
        p[2] = 236;
      } else {
        p[0] = static_cast<std::uint8_t>(x * 255 / width);
        p[1] = static_cast<std::uint8_t>(y * 255 / height);
        p[2] = 128;
      }
      p[3] = 255;
    }
  }
  return pixels;
}

double presetQuality(int preset) { return preset == 0 ? 0.9 : preset == 1 ? 0.72 : 0.55; }
const char* presetName(int preset) { return preset == 0 ? "quality" : preset == 1 ? "balanced" : "performance"; }

void setRates(benchmark::State& state, int width, int height) {
  const double megapixels = static_cast<double>(width) * height / 1e6;
  state.counters["MP/s"] = benchmark::Counter(megapixels * static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
  state.SetLabel(presetName(static_cast<int>(state.range(2))));
}

// TurboJPEG alone, with the settings and buffer reuse of the image context.
void BM_BareTurboJpeg(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const int quality = platform::jpegQualityPercent(presetQuality(static_cast<int>(state.range(2))));
  auto pixels = desktopPicture(width, height);
  tjhandle handle = tjInitCompress();
  unsigned long capacity = tjBufSize(width, height, TJSAMP_420);
  unsigned char* buffer = tjAlloc(static_cast<int>(capacity));
  for (auto _ : state) {
    unsigned long size = capacity;
    if (tjCompress2(handle, pixels.data(), width, width * 4, height, TJPF_BGRA, &buffer, &size, TJSAMP_420, quality,
                    TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0) {
      state.SkipWithError("encoding failed");
      break;
    }
    benchmark::DoNotOptimize(buffer);
    benchmark::DoNotOptimize(size);
  }
  tjFree(buffer);
  tjDestroy(handle);
  setRates(state, width, height);
}

// A channel streaming on the sim desktop, fed one sample per iteration on
// the benchmark thread (the frames queue would run the same call).
void BM_FramePipeline(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const int preset = static_cast<int>(state.range(2));

  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  setOutputSinkForTesting([devNull](std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(devNull, line.data(), line.size());
      if (n <= 0) return;
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  });

  asio::io_context main;
  asio::thread_pool workers(1);
  platform::ManualClock clock;
  platform::sim::SimScreenCapture screenCapture;
  platform::sim::SimInputEvents inputEvents(main);
  platform::sim::SimDesktop desktop(&main);
  platform::sim::SimPermissions permissions;
  platform::sim::SimApplication application(main);
  AgentContext context{main, workers, clock, screenCapture, inputEvents, desktop, permissions, application};
  screenCapture.setDisplays({{1, width, height}});

  auto channel = std::make_shared<Capture>(std::string("B0000000-0000-4000-8000-000000000000"), context);
  channel->pictureQuality = presetName(preset);
  asio::co_spawn(
      main, [channel]() -> asio::awaitable<void> { co_await channel->start(false, false); }, asio::detached);
  main.run();
  auto stream = screenCapture.lastStream();
  if (!stream || channel->capture != stream) {
    state.SkipWithError("the channel did not start streaming");
  } else {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(desktopPicture(width, height));
    platform::SampleBuffer sample;
    sample.frameStatus = 0;
    sample.pixels = platform::PixelBuffer{platform::kPixelFormat32BGRA, width, height,
                                          static_cast<std::size_t>(width) * 4, pixels->data()};
    sample.storage = pixels;
    for (auto _ : state) channel->streamDidOutputSample(*stream, sample, platform::OutputType::screen);
  }
  setRates(state, width, height);

  channel->stop();
  main.restart();
  main.run();
  workers.join();
  setOutputSinkForTesting({});
  ::close(devNull);
}

// What the channel adds to the encoder alone: Base64 of one encoded frame,
// the line around it and its write, with the JPEG of the same picture.
void BM_FrameLineOnly(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  auto pixels = desktopPicture(width, height);
  auto encoder = platform::makeJpegImageEncoder();
  auto encoded = encoder->encodeJpeg({platform::kPixelFormat32BGRA, width, height,
                                      static_cast<std::size_t>(width) * 4, pixels.data()},
                                     presetQuality(static_cast<int>(state.range(2))));
  std::vector<std::uint8_t> jpeg(encoded.begin(), encoded.end());
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  setOutputSinkForTesting([devNull](std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(devNull, line.data(), line.size());
      if (n <= 0) return;
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  const std::string prefix = "{\"channel\":\"B0000000-0000-4000-8000-000000000000\",\"jpeg\":\"";
  const std::string suffix = "\",\"type\":\"frame\"}\n";
  std::string line;
  for (auto _ : state) {
    line.clear();
    line += prefix;
    base64EncodeAppend(jpeg, line);
    line += suffix;
    emitLine(line);
  }
  setOutputSinkForTesting({});
  ::close(devNull);
  state.counters["jpeg KiB"] = static_cast<double>(jpeg.size()) / 1024.0;
  setRates(state, width, height);
}

void sizesAndPresets(benchmark::internal::Benchmark* b) {
  for (auto [w, h] : {std::pair{1600, 900}, std::pair{2560, 1440}}) {
    for (int preset = 0; preset < 3; ++preset) b->Args({w, h, preset});
  }
  b->ArgNames({"width", "height", "preset"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_BareTurboJpeg)->Apply(sizesAndPresets);
BENCHMARK(BM_FramePipeline)->Apply(sizesAndPresets);
BENCHMARK(BM_FrameLineOnly)->Apply(sizesAndPresets);

}  // namespace
}  // namespace corvane
