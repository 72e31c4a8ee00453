// Audio samples of the current stream become "audio" packets on the
// channel's audio queue.

#include "agent/audio/audio_packet.hpp"
#include "agent/capture/capture.hpp"

namespace corvane {

namespace {
constexpr const char* kAudioFormatWarning =
    "Computer audio format could not be read. Screen sharing will continue without this audio packet.";
}  // namespace

void Capture::emitAudio(const platform::SampleBuffer& sample) {
  emitAudioOf(currentStream_.load(std::memory_order_acquire), sample);
}

void Capture::emitAudioOf(const platform::Stream* stream, const platform::SampleBuffer& sample) {
  if (!audioAllowed.load() || !sample.valid || sample.audioFrames < 1) return;
  if (auto packet = corvaneAudioPacket(sample)) {
    // The audio queue is serial, so one line buffer serves every block.
    if (audioPacketLine(channel, packet->pcm, packet->sampleRate, packet->channels, audioLine_)) {
      emitStreamLines(stream, audioLine_, /*audio=*/true);
    }
    return;
  }
  // Once per session: the host learns the sound is missing, not every 10 ms.
  if (audioWarningEmitted.exchange(true)) return;
  emit(Packet{{"type", "warning"}, {"message", kAudioFormatWarning}});
}

}  // namespace corvane
