// From a BGRA picture to a written "frame" line: the whole per-frame path of a
// channel (JPEG encoding, Base64, the line, the write to /dev/null), side by
// side with TurboJPEG's own encoding of the same pixels. The difference is
// what the channel adds on top of the encoder. The typing case numbers its
// pictures, as a backend that tracks damage does, so the encoder splices.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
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

// A channel streaming on the sim desktop whose lines go to /dev/null, fed on
// the calling thread (the frames queue would make the same call).
class StreamingChannel {
 public:
  StreamingChannel(int width, int height, int preset)
      : devNull_(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
        inputEvents_(main_),
        desktop_(&main_),
        application_(main_),
        context_{main_, workers_, clock_, screenCapture_, inputEvents_, desktop_, permissions_, application_} {
    setOutputSinkForTesting([fd = devNull_](std::string_view line) {
      while (!line.empty()) {
        ssize_t n = ::write(fd, line.data(), line.size());
        if (n <= 0) return;
        line.remove_prefix(static_cast<std::size_t>(n));
      }
    });
    screenCapture_.setDisplays({{1, width, height}});
    channel_ = std::make_shared<Capture>(std::string("B0000000-0000-4000-8000-000000000000"), context_);
    channel_->pictureQuality = presetName(preset);
    asio::co_spawn(
        main_, [channel = channel_]() -> asio::awaitable<void> { co_await channel->start(false, false); },
        asio::detached);
    main_.run();
    stream_ = screenCapture_.lastStream();
  }
  ~StreamingChannel() {
    channel_->stop();
    main_.restart();
    main_.run();
    workers_.join();
    setOutputSinkForTesting({});
    ::close(devNull_);
  }
  StreamingChannel(const StreamingChannel&) = delete;
  StreamingChannel& operator=(const StreamingChannel&) = delete;

  bool streaming() const { return stream_ && channel_->capture == stream_; }
  void frame(const platform::SampleBuffer& sample) {
    channel_->streamDidOutputSample(*stream_, sample, platform::OutputType::screen);
  }

 private:
  int devNull_;
  asio::thread_pool workers_{1};
  asio::io_context main_;
  platform::ManualClock clock_;
  platform::sim::SimScreenCapture screenCapture_;
  platform::sim::SimInputEvents inputEvents_;
  platform::sim::SimDesktop desktop_;
  platform::sim::SimPermissions permissions_;
  platform::sim::SimApplication application_;
  AgentContext context_;
  std::shared_ptr<Capture> channel_;
  std::shared_ptr<platform::sim::SimStream> stream_;
};

platform::SampleBuffer completeSample(int width, int height) {
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(desktopPicture(width, height));
  platform::SampleBuffer sample;
  sample.frameStatus = 0;
  sample.pixels = platform::bgraPicture(width, height, static_cast<std::size_t>(width) * 4, pixels->data());
  sample.storage = pixels;
  return sample;
}

void BM_FramePipeline(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  StreamingChannel channel(width, height, static_cast<int>(state.range(2)));
  if (!channel.streaming()) {
    state.SkipWithError("the channel did not start streaming");
    return;
  }
  auto sample = completeSample(width, height);
  for (auto _ : state) channel.frame(sample);
  setRates(state, width, height);
}

// Typing: the stream numbers its pictures and a 300x60 area changes between
// two of them, so the channel's encoder splices the changed MCU rows into
// the previous frame instead of encoding the whole picture.
void BM_FramePipelineTyping(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  StreamingChannel channel(width, height, static_cast<int>(state.range(2)));
  if (!channel.streaming()) {
    state.SkipWithError("the channel did not start streaming");
    return;
  }
  platform::SampleBuffer samples[2] = {completeSample(width, height), completeSample(width, height)};
  const int top = height / 2 + 5;
  auto* second = const_cast<std::uint8_t*>(samples[1].pixels->data);
  for (int y = top; y < top + 60; ++y) {
    for (int x = width / 3; x < width / 3 + 300; ++x) second[(static_cast<std::size_t>(y) * width + x) * 4] ^= 0x80;
  }
  std::uint64_t sequence = 1;
  for (auto& sample : samples) sample.pixels->source = 1;
  for (auto _ : state) {
    auto& sample = samples[sequence & 1];
    sample.pixels->sequence = sequence;
    if (sequence > 1) sample.pixels->changedRows = std::vector<platform::RowSpan>{{top, top + 60}};
    ++sequence;
    channel.frame(sample);
  }
  setRates(state, width, height);
}

// The two side by side in one loop, a bare encode and a whole frame in turn,
// so that a machine busy with other work slows both alike; "ratio" is the
// whole frame's time over the bare encode's.
void BM_PipelineOverBare(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const int preset = static_cast<int>(state.range(2));
  StreamingChannel channel(width, height, preset);
  if (!channel.streaming()) {
    state.SkipWithError("the channel did not start streaming");
    return;
  }
  auto sample = completeSample(width, height);
  tjhandle handle = tjInitCompress();
  unsigned long capacity = tjBufSize(width, height, TJSAMP_420);
  unsigned char* buffer = tjAlloc(static_cast<int>(capacity));
  const int quality = platform::jpegQualityPercent(presetQuality(preset));
  double bare = 0, whole = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    unsigned long size = capacity;
    tjCompress2(handle, sample.pixels->data, width, width * 4, height, TJPF_BGRA, &buffer, &size, TJSAMP_420, quality,
                TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
    benchmark::DoNotOptimize(buffer);
    auto t1 = std::chrono::steady_clock::now();
    channel.frame(sample);
    auto t2 = std::chrono::steady_clock::now();
    bare += std::chrono::duration<double, std::milli>(t1 - t0).count();
    whole += std::chrono::duration<double, std::milli>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  tjFree(buffer);
  tjDestroy(handle);
  const double n = static_cast<double>(state.iterations());
  state.counters["bare ms"] = bare / n;
  state.counters["frame ms"] = whole / n;
  state.counters["ratio"] = bare > 0 ? whole / bare : 0;
  state.SetLabel(presetName(preset));
}

// What the channel adds to the encoder alone: Base64 of one encoded frame,
// the line around it and its write, with the JPEG of the same picture.
void BM_FrameLineOnly(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  auto pixels = desktopPicture(width, height);
  auto encoder = platform::makeJpegImageEncoder();
  auto encoded = encoder->encodeJpeg(platform::bgraPicture(width, height, static_cast<std::size_t>(width) * 4, pixels.data()),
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
BENCHMARK(BM_FramePipelineTyping)->Apply(sizesAndPresets);
BENCHMARK(BM_FrameLineOnly)->Apply(sizesAndPresets);
BENCHMARK(BM_PipelineOverBare)->Apply(sizesAndPresets)->UseManualTime();

}  // namespace
}  // namespace corvane
