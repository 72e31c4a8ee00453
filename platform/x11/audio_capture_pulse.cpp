#include "platform/x11/audio_capture_pulse.hpp"

#include <pulse/pulseaudio.h>

#include <bit>
#include <cstring>
#include <vector>

namespace corvane::platform::x11 {

namespace {

// What PulseAudio itself accepts; anything outside gives no recording rather
// than a narrowing cast.
bool formatUsable(std::int64_t rate, std::int64_t channels) {
  return rate > 0 && rate <= static_cast<std::int64_t>(PA_RATE_MAX) && channels > 0 &&
         channels <= static_cast<std::int64_t>(PA_CHANNELS_MAX);
}

// How long a stopped recorder may take to see its flag.
constexpr int kPollMicroseconds = 20'000;

// The recording's own main loop, context and stream, given back in order.
struct Connection {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  ~Connection() {
    if (stream) {
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_mainloop_free(loop);
  }
};

// The asynchronous API on a main loop of the thread's own, polled with a
// short timeout: a server that stops answering (or never does) holds the
// thread no longer than its stop flag takes to be seen, where a blocking
// read would hold it, and its connection, for good.
void record(std::uint32_t rate, std::uint8_t channels, const std::shared_ptr<std::atomic<bool>>& stop,
            const AudioRecorder::Sink& sink) {
  const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE, rate, channels};
  const std::uint32_t frames = rate / 100 > 0 ? rate / 100 : 1;
  const std::uint32_t bytesPerFrame = 4u * channels;
  const std::uint32_t blockBytes = frames * bytesPerFrame;
  // A fragment of one block keeps the server from batching up more than
  // 10 ms before it sends.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = blockBytes;

  Connection pa;
  pa.loop = pa_mainloop_new();
  if (!pa.loop) return;
  pa.context = pa_context_new(pa_mainloop_get_api(pa.loop), "Corvane");
  // No server, or one that refuses: the stream goes on without sound.
  if (!pa.context || pa_context_connect(pa.context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return;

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

  auto emit = [&](const std::uint8_t* bytes) {
    auto block = std::make_shared<std::vector<float>>(std::size_t{frames} * channels);
    std::memcpy(block->data(), bytes, blockBytes);
    auto sample = std::make_shared<SampleBuffer>();
    sample->frameStatus = static_cast<std::int64_t>(FrameStatus::complete);
    sample->audioFormat = format;
    sample->audioBuffers.mBuffers.push_back({channels, blockBytes, block->data()});
    sample->audioFrames = frames;
    sample->storage = std::move(block);
    sink(std::move(sample));
  };

  std::vector<std::uint8_t> pending;  // less than a block, kept for the next
  while (!stop->load()) {
    if (pa_mainloop_prepare(pa.loop, kPollMicroseconds) < 0 || pa_mainloop_poll(pa.loop) < 0 ||
        pa_mainloop_dispatch(pa.loop) < 0) {
      return;
    }
    const pa_context_state_t context = pa_context_get_state(pa.context);
    if (!PA_CONTEXT_IS_GOOD(context)) return;  // a lost server ends the recording
    if (context == PA_CONTEXT_READY && !pa.stream) {
      pa.stream = pa_stream_new(pa.context, "Computer audio", &sampleFormat, nullptr);
      if (!pa.stream || pa_stream_connect_record(pa.stream, "@DEFAULT_MONITOR@", &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
        return;
      }
    }
    const pa_stream_state_t state = pa.stream ? pa_stream_get_state(pa.stream) : PA_STREAM_UNCONNECTED;
    if (pa.stream && !PA_STREAM_IS_GOOD(state)) return;
    // A server slow to answer (one started on demand at login) is waited
    // for as long as the library's own timeouts allow, or until the stop.
    if (state != PA_STREAM_READY) continue;
    while (!stop->load() && pa_stream_readable_size(pa.stream) > 0) {
      const void* data = nullptr;
      std::size_t size = 0;
      if (pa_stream_peek(pa.stream, &data, &size) < 0) return;
      if (size == 0) break;
      // A hole (no data, only a length) is skipped, as a blocking read does.
      if (data) pending.insert(pending.end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
      pa_stream_drop(pa.stream);
      std::size_t used = 0;
      for (; pending.size() - used >= blockBytes && !stop->load(); used += blockBytes) emit(pending.data() + used);
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    }
  }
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
