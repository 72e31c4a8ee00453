#pragma once
// Which ALSA card the person's sound comes out of. The sound server knows (its
// default sink, which the person picks in the desktop's settings); without a
// sound server, ALSA's own configuration names the default card.

#include <chrono>
#include <optional>
#include <string>

namespace corvane::platform::linux_audio {

struct SoundCard {
  int card = -1;
  int device = 0;  // the PCM on that card

  std::string pcmName() const { return "hw:" + std::to_string(card) + "," + std::to_string(device); }
};

// The card behind the default output. Nothing when that output is not an ALSA
// card (Bluetooth, a network sink, a virtual sink), when there is none, or when
// the sound server does not answer within `patience`.
std::optional<SoundCard> defaultSoundCard(std::chrono::milliseconds patience = std::chrono::milliseconds(1500));

}  // namespace corvane::platform::linux_audio
