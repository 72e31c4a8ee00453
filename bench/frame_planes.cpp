// The frame pipeline's cost at "balanced" (a 1920x1080 grab to 1600x900
// full-range 4:2:0 planes): a whole new picture, a 300x60 area changing (a
// line being typed), and a pointer moving over a still screen; beside them
// TurboJPEG's bare encode of the scaled frame (from the planes, and from
// 32-bit pixels as it converts on its own), and libyuv's own ways to scale
// and convert (box filter), with the quality of each scaler as PSNR against
// a float tent on a picture with fine text, a fractal, a gradient and
// 1-pixel cells.

#include "tests/support/scale_quality.hpp"
#include "platform/frames/frame_pipeline.hpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <turbojpeg.h>

namespace {

using namespace corvane;
using platform::RowSpan;
using platform::frames::FramePipeline;
using platform::frames::SourcePicture;

constexpr std::uint32_t kW = 1600, kH = 900;

const corvane::testing::TestPicture& picture() {
  static const corvane::testing::TestPicture p = corvane::testing::hardPicture(1920, 1080);
  return p;
}
const std::vector<double>& reference() {
  static const std::vector<double> r = corvane::testing::referenceLuma(picture(), kW, kH);
  return r;
}

SourcePicture sourceOf(const corvane::testing::TestPicture& p) {
  SourcePicture s;
  s.pixels = p.bgrx.data();
  s.width = p.width;
  s.height = p.height;
  s.stride = p.stride();
  return s;
}

// At the presets' widths from a 1920x1080 grab: "quality" (1920, converted
// only), "balanced" (1600), "performance" (960).
void BM_PipelineWholePicture(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = w * 1080 / 1920;
  FramePipeline pipeline;
  std::optional<platform::frames::Frame> frame;
  for (auto _ : state) {
    frame.reset();
    frame = pipeline.process(sourceOf(picture()), w, h);
    benchmark::DoNotOptimize(frame);
  }
  const auto ref = w == kW ? reference() : corvane::testing::referenceLuma(picture(), w, h);
  state.counters["psnr_db"] = corvane::testing::psnr(frame->pixels.data, frame->pixels.bytesPerRow, false, ref, w, h);
  state.counters["cells_psnr_db"] = corvane::testing::psnr(frame->pixels.data, frame->pixels.bytesPerRow, false, ref, w, h, true);
  // Colour: the planes back to RGB against the same tent over each colour.
  const platform::PixelBuffer& f = frame->pixels;
  std::vector<std::uint8_t> back(std::size_t{w} * h * 4);
  libyuv::J420ToARGB(f.data, static_cast<int>(f.bytesPerRow), f.cb, static_cast<int>(f.chromaBytesPerRow), f.cr,
                     static_cast<int>(f.chromaBytesPerRow), back.data(), static_cast<int>(w * 4), static_cast<int>(w),
                     static_cast<int>(h));
  double error = 0;
  for (int channel = 0; channel < 3; ++channel) {
    corvane::testing::TestPicture grey = picture();
    for (std::size_t i = 0; i < grey.bgrx.size(); i += 4) {
      grey.bgrx[i] = grey.bgrx[i + 1] = grey.bgrx[i + 2] = picture().bgrx[i + static_cast<std::size_t>(channel)];
    }
    const auto channelRef = corvane::testing::referenceLuma(grey, w, h);
    for (std::size_t i = 0; i < channelRef.size(); ++i) {
      const double d = back[i * 4 + static_cast<std::size_t>(channel)] - channelRef[i];
      error += d * d;
    }
  }
  const double mse = error / (3.0 * w * h);
  state.counters["colour_psnr_db"] = 10 * std::log10(255.0 * 255.0 / mse);
}
BENCHMARK(BM_PipelineWholePicture)->Arg(1920)->Arg(1600)->Arg(960)->Unit(benchmark::kMillisecond);

// A 300x60 area changes every frame: 60 source rows converted, about 54
// output rows filtered, the rest copied from the previous picture.
void BM_PipelineTyping(benchmark::State& state) {
  FramePipeline pipeline;
  pipeline.process(sourceOf(picture()), kW, kH);
  SourcePicture typing = sourceOf(picture());
  typing.changedRows = std::vector<RowSpan>{{540, 600}};
  for (auto _ : state) benchmark::DoNotOptimize(pipeline.process(typing, kW, kH));
}
BENCHMARK(BM_PipelineTyping)->Unit(benchmark::kMillisecond);

void BM_PipelinePointerMoving(benchmark::State& state) {
  FramePipeline pipeline;
  pipeline.process(sourceOf(picture()), kW, kH);
  std::vector<std::uint32_t> arrow(24 * 24, 0xffffffff);
  SourcePicture moving = sourceOf(picture());
  moving.changedRows = std::vector<RowSpan>{};
  std::int32_t at = 0;
  for (auto _ : state) {
    moving.cursor = platform::frames::CursorPicture{at % 1900, (at * 7) % 1060, 24, 24, arrow.data()};
    ++at;
    benchmark::DoNotOptimize(pipeline.process(moving, kW, kH));
  }
}
BENCHMARK(BM_PipelinePointerMoving)->Unit(benchmark::kMillisecond);

void encodeBench(benchmark::State& state, bool planes) {
  FramePipeline pipeline;
  auto frame = pipeline.process(sourceOf(picture()), kW, kH);
  std::vector<std::uint8_t> bgrx(std::size_t{kW} * kH * 4);
  libyuv::ARGBScale(picture().bgrx.data(), static_cast<int>(picture().stride()), 1920, 1080, bgrx.data(), kW * 4, kW,
                    kH, libyuv::kFilterBox);
  tjhandle handle = tjInitCompress();
  unsigned long capacity = tjBufSize(kW, kH, TJSAMP_420);
  unsigned char* buffer = tjAlloc(static_cast<int>(capacity));
  unsigned long size = 0;
  const platform::PixelBuffer& f = frame->pixels;
  const unsigned char* planeData[3] = {f.data, f.cb, f.cr};
  const int strides[3] = {static_cast<int>(f.bytesPerRow), static_cast<int>(f.chromaBytesPerRow),
                          static_cast<int>(f.chromaBytesPerRow)};
  for (auto _ : state) {
    size = capacity;
    if (planes) {
      tjCompressFromYUVPlanes(handle, planeData, kW, strides, kH, TJSAMP_420, &buffer, &size, 72,
                              TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
    } else {
      tjCompress2(handle, bgrx.data(), kW, kW * 4, kH, TJPF_BGRX, &buffer, &size, TJSAMP_420, 72,
                  TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
    }
  }
  state.counters["bytes"] = static_cast<double>(size);
  tjFree(buffer);
  tjDestroy(handle);
}
void BM_BareEncodeOfThePlanes(benchmark::State& state) { encodeBench(state, true); }
BENCHMARK(BM_BareEncodeOfThePlanes)->Unit(benchmark::kMillisecond);
void BM_BareEncodeOf32BitPixels(benchmark::State& state) { encodeBench(state, false); }
BENCHMARK(BM_BareEncodeOf32BitPixels)->Unit(benchmark::kMillisecond);

// libyuv's candidates: convert at the grab's size then scale the planes, or
// scale the 32-bit picture then convert.
void BM_LibyuvConvertThenScalePlanes(benchmark::State& state) {
  const auto& p = picture();
  std::vector<std::uint8_t> full(1920 * 1080 * 3 / 2), out(kW * kH * 3 / 2);
  std::uint8_t *fy = full.data(), *fu = fy + 1920 * 1080, *fv = fu + 960 * 540;
  std::uint8_t *oy = out.data(), *ou = oy + kW * kH, *ov = ou + kW / 2 * kH / 2;
  const auto filter = static_cast<libyuv::FilterMode>(state.range(0));
  for (auto _ : state) {
    libyuv::ARGBToJ420(p.bgrx.data(), static_cast<int>(p.stride()), fy, 1920, fu, 960, fv, 960, 1920, 1080);
    libyuv::I420Scale(fy, 1920, fu, 960, fv, 960, 1920, 1080, oy, kW, ou, kW / 2, ov, kW / 2, kW, kH, filter);
    benchmark::ClobberMemory();
  }
  state.counters["psnr_db"] = corvane::testing::psnr(oy, kW, false, reference(), kW, kH);
  state.counters["cells_psnr_db"] = corvane::testing::psnr(oy, kW, false, reference(), kW, kH, true);
}
BENCHMARK(BM_LibyuvConvertThenScalePlanes)
    ->Arg(libyuv::kFilterBilinear)
    ->Arg(libyuv::kFilterBox)
    ->Unit(benchmark::kMillisecond);

void BM_LibyuvScaleThenConvert(benchmark::State& state) {
  const auto& p = picture();
  std::vector<std::uint8_t> scaled(std::size_t{kW} * kH * 4), out(kW * kH * 3 / 2);
  std::uint8_t *oy = out.data(), *ou = oy + kW * kH, *ov = ou + kW / 2 * kH / 2;
  const auto filter = static_cast<libyuv::FilterMode>(state.range(0));
  for (auto _ : state) {
    libyuv::ARGBScale(p.bgrx.data(), static_cast<int>(p.stride()), 1920, 1080, scaled.data(), kW * 4, kW, kH, filter);
    libyuv::ARGBToJ420(scaled.data(), kW * 4, oy, kW, ou, kW / 2, ov, kW / 2, kW, kH);
    benchmark::ClobberMemory();
  }
  state.counters["psnr_db"] = corvane::testing::psnr(oy, kW, false, reference(), kW, kH);
  state.counters["cells_psnr_db"] = corvane::testing::psnr(oy, kW, false, reference(), kW, kH, true);
}
BENCHMARK(BM_LibyuvScaleThenConvert)
    ->Arg(libyuv::kFilterBilinear)
    ->Arg(libyuv::kFilterBox)
    ->Unit(benchmark::kMillisecond);

// The conversion alone, at the grab's size: the floor of any path that
// converts before it scales.
void BM_ConvertAtGrabSize(benchmark::State& state) {
  const auto& p = picture();
  std::vector<std::uint8_t> full(1920 * 1080 * 3 / 2);
  std::uint8_t *fy = full.data(), *fu = fy + 1920 * 1080, *fv = fu + 960 * 540;
  for (auto _ : state) {
    libyuv::ARGBToJ420(p.bgrx.data(), static_cast<int>(p.stride()), fy, 1920, fu, 960, fv, 960, 1920, 1080);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ConvertAtGrabSize)->Unit(benchmark::kMillisecond);

}  // namespace
