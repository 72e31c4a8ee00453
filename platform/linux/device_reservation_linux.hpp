#pragma once
// The desktop's agreement on who may open a sound card: the session bus name
// org.freedesktop.ReserveDevice1.Audio<card>. Whoever owns the name owns the
// card; a holder is asked to let go (RequestRelease) before the name is taken
// from it, which is how PulseAudio and PipeWire step aside for a program that
// needs a card to itself. We ask with the highest priority and never let go on
// request, so nothing takes the card from us while we play.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct sd_bus;
struct sd_bus_slot;

namespace corvane::platform::linux_audio {

// How an attempt to take a card ended.
enum class ReservationResult { taken, refused, noBus, failed };

class DeviceReservation {
 public:
  // Priority of a holder that nothing can outbid.
  static constexpr std::int32_t kHighestPriority = INT32_MAX;

  // Connects to the session bus of this login (DBUS_SESSION_BUS_ADDRESS, or
  // the user's runtime directory); without one, every question answers noBus.
  DeviceReservation();
  ~DeviceReservation();  // lets go of the name and stops serving
  DeviceReservation(const DeviceReservation&) = delete;
  DeviceReservation& operator=(const DeviceReservation&) = delete;

  bool connected() const { return bus_ != nullptr; }

  // The process that holds `card` so that we cannot have it: one that holds
  // the name at the highest priority, or one whose priority cannot be read.
  // Nothing when nobody holds the name or the holder gives way to us (a sound
  // server); our own pid while we hold it. False when the bus gave no answer.
  bool holder(int card, std::optional<pid_t>& pid);

  // Takes the name of `card`: at once when it is free, otherwise after its
  // holder agreed to let go. Refused when the holder says no or does not
  // answer in time; the holder is then left as it was.
  ReservationResult take(int card);
  // Gives the name back, if we hold it.
  void give();

  std::optional<int> heldCard() const;

 private:
  void serve();

  sd_bus* bus_ = nullptr;
  sd_bus_slot* object_ = nullptr;
  std::optional<int> held_;
  mutable std::mutex mutex_;  // sd-bus is not thread-safe: every use holds this
  bool quitting_ = false;
  int wakeFds_[2] = {-1, -1};
  std::thread server_;
};

std::string reservationName(int card);

}  // namespace corvane::platform::linux_audio
