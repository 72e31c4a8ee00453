#include "platform/x11/audio_capture_pulse.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <bit>
#include <vector>

namespace corvane::platform::x11 {

namespace {

// What PulseAudio itself accepts; anything outside gives no recording rather
// than a narrowing cast.
bool formatUsable(std::int64_t rate, std::int64_t channels) {
  return rate > 0 && rate <= static_cast<std::int64_t>(PA_RATE_MAX) && channels > 0 &&
         channels <= static_cast<std::int64_t>(PA_CHANNELS_MAX);
}

void record(std::uint32_t rate, std::uint8_t channels, const std::shared_ptr<std::atomic<bool>>& stop,
            const AudioRecorder::Sink& sink) {
  const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE, rate, channels};
  const std::uint32_t frames = rate / 100 > 0 ? rate / 100 : 1;
  const std::uint32_t bytesPerFrame = 4u * channels;
  const std::uint32_t blockBytes = frames * bytesPerFrame;
  // A fragment of one block keeps the server from batching up more than
  // 10 ms before the read returns.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = blockBytes;

  int error = 0;
  pa_simple* pa = pa_simple_new(nullptr, "Corvane", PA_STREAM_RECORD, "@DEFAULT_MONITOR@", "Computer audio", &sampleFormat,
                                nullptr, &attr, &error);
  // No server, or one that refuses: the stream goes on without sound.
  if (!pa) return;

  AudioStreamFormat format;
  format.mSampleRate = rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked |
                        (std::endian::native == std::endian::big ? kAudioFormatFlagIsBigEndian : 0u);
  format.mBytesPerPacket = bytesPerFrame;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = bytesPerFrame;
  format.mChannelsPerFrame = channels;
  format.mBitsPerChannel = 32;

  while (!stop->load()) {
    auto block = std::make_shared<std::vector<float>>(std::size_t{frames} * channels);
    // A lost server ends the read with an error; the recording ends with it.
    if (pa_simple_read(pa, block->data(), blockBytes, &error) < 0) break;
    if (stop->load()) break;
    auto sample = std::make_shared<SampleBuffer>();
    sample->frameStatus = static_cast<std::int64_t>(FrameStatus::complete);
    sample->audioFormat = format;
    sample->audioBuffers.mBuffers.push_back({channels, blockBytes, block->data()});
    sample->audioFrames = frames;
    sample->storage = std::move(block);
    sink(std::move(sample));
  }
  pa_simple_free(pa);
}

}  // namespace

AudioRecorder::AudioRecorder(std::int64_t sampleRate, std::int64_t channelCount, Sink sink)
    : sampleRate_(sampleRate), channelCount_(channelCount), stop_(std::make_shared<std::atomic<bool>>(false)) {
  if (!formatUsable(sampleRate, channelCount)) return;
  thread_ = std::thread([rate = static_cast<std::uint32_t>(sampleRate), channels = static_cast<std::uint8_t>(channelCount),
                         stop = stop_, sink = std::move(sink)] { record(rate, channels, stop, sink); });
}

AudioRecorder::~AudioRecorder() {
  stop_->store(true);
  // The thread holds only its own state and the sink; nothing it uses goes
  // with this object.
  if (thread_.joinable()) thread_.detach();
}

}  // namespace corvane::platform::x11
