// Exclusive playback on Linux, in the desktop's own terms: the card behind the
// default output is "held" by whoever owns its reservation name on the session
// bus, taken by claiming that name at the highest priority (the sound server
// lets go of the card) and then opening the card's hardware PCM, which the
// kernel gives to one process at a time. When this process ends in any way,
// the kernel closes the PCM and the bus drops the name, and the sound server
// takes its card back by itself.

#include <unistd.h>

#include "platform/audio_output.hpp"
#include "platform/linux/alsa_output_queue_linux.hpp"
#include "platform/linux/default_sound_card_linux.hpp"
#include "platform/linux/device_reservation_linux.hpp"

namespace corvane::platform {

namespace {

using namespace linux_audio;

constexpr AudioStatus kUnknownDevice = 0x21646576;  // '!dev'
constexpr AudioStatus kNoAnswer = 0x6e6f6275;       // 'nobu': the bus did not answer
constexpr AudioStatus kHeldElsewhere = 0x21686f67;  // '!hog'

class LinuxAudioOutput final : public AudioOutput {
 public:
  AudioStatus defaultOutputDevice(AudioDeviceId& device) override {
    card_ = defaultSoundCard();
    device = card_ ? static_cast<AudioDeviceId>(card_->card) + 1 : kNoAudioDevice;
    return kAudioOk;
  }

  AudioStatus isHogModeSettable(AudioDeviceId device, bool& settable) override {
    settable = false;
    if (!known(device)) return kUnknownDevice;
    // Without a session bus nobody could learn that we hold the card.
    settable = reservation_.connected();
    return kAudioOk;
  }

  AudioStatus hogModeOwner(AudioDeviceId device, ProcessId& owner) override {
    owner = kNoHogOwner;
    if (!known(device)) return kUnknownDevice;
    std::optional<pid_t> holder;
    if (!reservation_.holder(card_->card, holder)) return kNoAnswer;
    if (holder) owner = static_cast<ProcessId>(*holder);
    return kAudioOk;
  }

  AudioStatus setHogModeOwner(AudioDeviceId device, ProcessId owner) override {
    if (!known(device)) return kUnknownDevice;
    if (owner == kNoHogOwner) {
      if (reservation_.heldCard() != card_->card) return kHeldElsewhere;
      reservation_.give();
      return kAudioOk;
    }
    if (owner != static_cast<ProcessId>(::getpid())) return kHeldElsewhere;
    switch (reservation_.take(card_->card)) {
      case ReservationResult::taken:
        return kAudioOk;
      case ReservationResult::refused:
        return kHeldElsewhere;
      case ReservationResult::noBus:
      case ReservationResult::failed:
        break;
    }
    return kNoAnswer;
  }

  AudioStatus deviceUid(AudioDeviceId device, std::optional<std::string>& uid) override {
    uid.reset();
    if (!known(device)) return kUnknownDevice;
    uid = card_->pcmName();
    return kAudioOk;
  }

  AudioStatus newOutputQueue(const AudioStreamFormat& format, PlaybackFinished finished, void* userData,
                             std::unique_ptr<AudioOutputQueue>& queue) override {
    AudioStatus status = kAudioOk;
    queue = AlsaOutputQueue::make(format, finished, userData, status);
    return status;
  }

 private:
  bool known(AudioDeviceId device) const {
    return card_ && device != kNoAudioDevice && device == static_cast<AudioDeviceId>(card_->card) + 1;
  }

  std::optional<SoundCard> card_;
  DeviceReservation reservation_;
};

}  // namespace

std::unique_ptr<AudioOutput> makeSystemAudioOutput() { return std::make_unique<LinuxAudioOutput>(); }

}  // namespace corvane::platform
