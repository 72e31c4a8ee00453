#pragma once
// A sound card for tests on machines without one: an ALSA configuration, read
// by libasound itself through ALSA_CONFIG_PATH, in which every "hw:N" PCM is a
// file plugin that keeps every byte written to card N and passes them on to
// a device that plays at the real pace (PulseAudio, for the private server of
// the test: its null sink takes sound in large blocks, so after a pause it may
// take a while to ask for more) or to one that swallows them at once (null).

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::testing {

class AlsaStandIn {
 public:
  enum class Pace { realTime, instant };

  explicit AlsaStandIn(Pace pace, int defaultCard = 0);
  ~AlsaStandIn();
  AlsaStandIn(const AlsaStandIn&) = delete;
  AlsaStandIn& operator=(const AlsaStandIn&) = delete;

  // What was played on the card; also tells whether it was opened at all.
  std::vector<std::uint8_t> played(int card) const;
  bool opened(int card) const;
  const std::string& configPath() const { return config_; }

 private:
  std::string dir_;
  std::string config_;
};

}  // namespace corvane::testing
