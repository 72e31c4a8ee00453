#include "platform/linux/device_reservation_linux.hpp"
#include "platform/linux/user_bus_linux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane::platform::linux_audio {

namespace {

using namespace std::chrono_literals;

constexpr const char* kInterface = "org.freedesktop.ReserveDevice1";
// A holder that does not answer within these is taken to have said no; the
// person waits at most this long for the answer.
constexpr auto kCallTimeout = 1s;
constexpr auto kReleaseTimeout = 2s;

std::string objectPath(int card) { return "/org/freedesktop/ReserveDevice1/Audio" + std::to_string(card); }

std::uint64_t micros(std::chrono::microseconds value) { return static_cast<std::uint64_t>(value.count()); }

// We hold the card until we give it back ourselves: a request to let go is
// always refused.
int onRequestRelease(sd_bus_message* message, void*, sd_bus_error*) {
  std::int32_t priority = 0;
  if (sd_bus_message_read(message, "i", &priority) < 0) return -EINVAL;
  return sd_bus_reply_method_return(message, "b", 0);
}

int onProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userData,
               sd_bus_error*) {
  if (std::strcmp(property, "Priority") == 0) {
    return sd_bus_message_append(reply, "i", DeviceReservation::kHighestPriority);
  }
  if (std::strcmp(property, "ApplicationName") == 0) return sd_bus_message_append(reply, "s", "Corvane");
  const int card = static_cast<int>(reinterpret_cast<std::intptr_t>(userData));
  const std::string device = "hw:" + std::to_string(card);
  return sd_bus_message_append(reply, "s", device.c_str());
}

const sd_bus_vtable kReservationVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RequestRelease", "i", "b", onRequestRelease, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Priority", "i", onProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ApplicationName", "s", onProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ApplicationDeviceName", "s", onProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

}  // namespace

std::string reservationName(int card) { return "org.freedesktop.ReserveDevice1.Audio" + std::to_string(card); }

DeviceReservation::DeviceReservation() {
  // Every call that names no timeout of its own (name requests, property
  // reads) gives up after this, and so does a bus that does not finish its
  // handshake.
  sd_bus* bus = linux_desktop::openUserBus(kCallTimeout);
  if (!bus) return;
  if (pipe2(wakeFds_, O_CLOEXEC) < 0) {
    sd_bus_close_unref(bus);
    return;
  }
  bus_ = bus;
  server_ = std::thread([this] { serve(); });
}

DeviceReservation::~DeviceReservation() {
  give();
  if (server_.joinable()) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      quitting_ = true;
    }
    const char wake = 1;
    [[maybe_unused]] auto ignored = ::write(wakeFds_[1], &wake, 1);
    server_.join();
  }
  // Closing, not flushing: a bus that stopped reading must not hold us here.
  // Nothing is left unsent, since giving the name back was a finished call.
  if (bus_) sd_bus_close_unref(bus_);
  for (int fd : wakeFds_) {
    if (fd >= 0) ::close(fd);
  }
}

void DeviceReservation::serve() {
  for (;;) {
    pollfd fds[2] = {{-1, 0, 0}, {wakeFds_[0], POLLIN, 0}};
    int waitMs = 200;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (quitting_) return;
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      const int events = sd_bus_get_events(bus_);
      const int fd = sd_bus_get_fd(bus_);
      if (events < 0 || fd < 0) return;  // the bus is gone; calls will say so themselves
      fds[0] = {fd, static_cast<short>(events), 0};
      std::uint64_t until = 0;  // CLOCK_MONOTONIC, in microseconds
      if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const auto nowMicros = static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
        waitMs = until <= nowMicros ? 0 : static_cast<int>(std::min<std::uint64_t>((until - nowMicros) / 1000u + 1, 200));
      }
    }
    // The poll runs unlocked so that calls of the main thread proceed; what
    // they read on our behalf is processed on the next turn, 200 ms at most.
    ::poll(fds, 2, waitMs);
    if (fds[1].revents & POLLIN) return;
  }
}

bool DeviceReservation::holder(int card, std::optional<pid_t>& pid) {
  pid.reset();
  std::lock_guard<std::mutex> hold(mutex_);
  if (!bus_) return false;
  if (held_ == card) {
    pid = ::getpid();
    return true;
  }
  const std::string name = reservationName(card);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetNameOwner", &error, &reply, "s", name.c_str());
  if (r < 0) {
    const bool nobody = sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.NameHasNoOwner");
    sd_bus_error_free(&error);
    return nobody;
  }
  const char* owner = nullptr;
  std::string ownerName;
  if (sd_bus_message_read(reply, "s", &owner) >= 0 && owner) ownerName = owner;
  sd_bus_message_unref(reply);
  if (ownerName.empty()) return false;

  // A holder below the highest priority steps aside when asked; one at the
  // highest, or one that will not say, holds the card the way a program that
  // needs it alone does, and is left alone.
  std::int32_t priority = kHighestPriority;
  if (sd_bus_get_property_trivial(bus_, ownerName.c_str(), objectPath(card).c_str(), kInterface, "Priority", &error, 'i',
                                  &priority) < 0) {
    priority = kHighestPriority;
  }
  sd_bus_error_free(&error);
  if (priority < kHighestPriority) return true;

  reply = nullptr;
  r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", &error, &reply, "s", ownerName.c_str());
  sd_bus_error_free(&error);
  if (r < 0) return false;
  std::uint32_t ownerPid = 0;
  const bool read = sd_bus_message_read(reply, "u", &ownerPid) >= 0;
  sd_bus_message_unref(reply);
  if (!read || ownerPid == 0) return false;
  pid = static_cast<pid_t>(ownerPid);
  return true;
}

ReservationResult DeviceReservation::take(int card) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!bus_) return ReservationResult::noBus;
  if (held_) return held_ == card ? ReservationResult::taken : ReservationResult::failed;

  const std::string name = reservationName(card);
  // The object answers before the name is ours, so a request to let go that
  // follows the taking at once is refused rather than left unanswered.
  if (sd_bus_add_object_vtable(bus_, &object_, objectPath(card).c_str(), kInterface, kReservationVtable,
                               reinterpret_cast<void*>(static_cast<std::intptr_t>(card))) < 0) {
    object_ = nullptr;
    return ReservationResult::failed;
  }
  auto drop = [this](ReservationResult result) {
    object_ = sd_bus_slot_unref(object_);
    return result;
  };

  // No queueing and no replacement: we hold the name outright or not at all.
  int r = sd_bus_request_name(bus_, name.c_str(), 0);
  if (r == -EEXIST) {
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int released = 0;
    if (sd_bus_message_new_method_call(bus_, &call, name.c_str(), objectPath(card).c_str(), kInterface,
                                       "RequestRelease") >= 0 &&
        sd_bus_message_append(call, "i", kHighestPriority) >= 0 &&
        sd_bus_call(bus_, call, micros(kReleaseTimeout), &error, &reply) >= 0) {
      if (sd_bus_message_read(reply, "b", &released) < 0) released = 0;
    }
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_error_free(&error);
    if (!released) return drop(ReservationResult::refused);
    r = sd_bus_request_name(bus_, name.c_str(), SD_BUS_NAME_REPLACE_EXISTING);
    if (r < 0) return drop(ReservationResult::refused);
  } else if (r < 0) {
    return drop(ReservationResult::failed);
  }
  held_ = card;
  return ReservationResult::taken;
}

void DeviceReservation::give() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!bus_ || !held_) return;
  // A bus that does not answer in time drops the name with our connection.
  sd_bus_release_name(bus_, reservationName(*held_).c_str());
  object_ = sd_bus_slot_unref(object_);
  held_.reset();
}

std::optional<int> DeviceReservation::heldCard() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return held_;
}

}  // namespace corvane::platform::linux_audio
