// Exclusive playback needs a sound server this backend does not drive yet;
// until it does, the hardware answers as a system without an output device.

#include "platform/audio_output.hpp"

namespace corvane::platform {

namespace {
// CoreAudio's kAudioHardwareNotRunningError ('stop'), the answer of a system
// whose audio hardware is unavailable.
constexpr AudioStatus kNotRunning = 0x73746F70;

class X11AudioOutput final : public AudioOutput {
 public:
  AudioStatus defaultOutputDevice(AudioDeviceId& device) override {
    device = kNoAudioDevice;
    return kNotRunning;
  }
  AudioStatus isHogModeSettable(AudioDeviceId, bool& settable) override {
    settable = false;
    return kNotRunning;
  }
  AudioStatus hogModeOwner(AudioDeviceId, ProcessId& owner) override {
    owner = kNoHogOwner;
    return kNotRunning;
  }
  AudioStatus setHogModeOwner(AudioDeviceId, ProcessId) override { return kNotRunning; }
  AudioStatus deviceUid(AudioDeviceId, std::optional<std::string>& uid) override {
    uid.reset();
    return kNotRunning;
  }
  AudioStatus newOutputQueue(const AudioStreamFormat&, PlaybackFinished, void*,
                             std::unique_ptr<AudioOutputQueue>& queue) override {
    queue.reset();
    return kNotRunning;
  }
};
}  // namespace

std::unique_ptr<AudioOutput> makeSystemAudioOutput() { return std::make_unique<X11AudioOutput>(); }

}  // namespace corvane::platform
