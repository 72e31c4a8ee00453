#include "platform/linux/default_sound_card_linux.hpp"

#include <alsa/asoundlib.h>
#include <pulse/pulseaudio.h>

#include <charconv>
#include <cstring>

namespace corvane::platform::linux_audio {

namespace {

enum class Server { asking, answered, absent };

struct Question {
  Server server = Server::asking;
  std::optional<SoundCard> card;
};

std::optional<int> number(const char* text) {
  if (!text) return std::nullopt;
  int value = 0;
  const auto* end = text + std::strlen(text);
  auto [rest, error] = std::from_chars(text, end, value);
  if (error != std::errc() || rest != end || value < 0) return std::nullopt;
  return value;
}

void onSink(pa_context*, const pa_sink_info* info, int eol, void* userData) {
  auto& question = *static_cast<Question*>(userData);
  if (eol != 0 || !info) {
    question.server = Server::answered;  // no default sink: no card either
    return;
  }
  // PulseAudio names the card in "alsa.card"; PipeWire's pulse service also
  // in "api.alsa.card". A sink without one is not a card of ours to take.
  const pa_proplist* properties = info->proplist;
  auto card = number(pa_proplist_gets(properties, "alsa.card"));
  if (!card) card = number(pa_proplist_gets(properties, "api.alsa.card"));
  if (card) {
    auto device = number(pa_proplist_gets(properties, "alsa.device"));
    if (!device) device = number(pa_proplist_gets(properties, "api.alsa.pcm.device"));
    question.card = SoundCard{*card, device.value_or(0)};
  }
  question.server = Server::answered;
}

void onState(pa_context* context, void* userData) {
  auto& question = *static_cast<Question*>(userData);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      pa_operation_unref(pa_context_get_sink_info_by_name(context, "@DEFAULT_SINK@", onSink, userData));
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      if (question.server == Server::asking) question.server = Server::absent;
      break;
    default:
      break;
  }
}

// Server::absent when no sound server runs; otherwise what its default sink is.
Question askSoundServer(std::chrono::milliseconds patience) {
  Question question;
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) return {Server::absent, std::nullopt};
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Corvane");
  if (!context) {
    pa_mainloop_free(loop);
    return {Server::absent, std::nullopt};
  }
  pa_context_set_state_callback(context, onState, &question);
  // Never start a sound server of our own to ask it.
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    question.server = Server::absent;
  }
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  while (question.server == Server::asking) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(giveUp - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop) < 0 ||
        pa_mainloop_dispatch(loop) < 0) {
      break;
    }
  }
  // A server that is there but silent is not taken to be absent: a card it
  // may hold is left alone.
  if (question.server == Server::asking) question = {Server::answered, std::nullopt};
  pa_context_set_state_callback(context, nullptr, nullptr);
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  return question;
}

std::optional<int> configuredNumber(const char* key, bool card) {
  snd_config_t* node = nullptr;
  if (snd_config_update() < 0 || snd_config_search(snd_config, key, &node) < 0) return std::nullopt;
  long value = 0;
  if (snd_config_get_integer(node, &value) >= 0 && value >= 0) return static_cast<int>(value);
  const char* text = nullptr;
  if (!card || snd_config_get_string(node, &text) < 0 || !text) return std::nullopt;
  const int index = snd_card_get_index(text);  // a card named by its id ("PCH")
  if (index < 0) return std::nullopt;
  return index;
}

}  // namespace

std::optional<SoundCard> defaultSoundCard(std::chrono::milliseconds patience) {
  auto question = askSoundServer(patience);
  if (question.server == Server::answered) return question.card;
  // No sound server: ALSA's default card is the output.
  const auto card = configuredNumber("defaults.pcm.card", true);
  if (!card) return std::nullopt;
  return SoundCard{*card, configuredNumber("defaults.pcm.device", false).value_or(0)};
}

}  // namespace corvane::platform::linux_audio
