#pragma once
// A private D-Bus session bus for one test, with stand-ins for the desktop's
// holders of sound-card reservation names. The bus becomes this process's
// DBUS_SESSION_BUS_ADDRESS, so the code under test and the children started
// afterwards use it; only the daemon this object started is stopped, by pid.

#include "tests/support/process.hpp"

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>


namespace corvane::testing {

class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  bool running() const { return !address_.empty(); }
  const std::string& problem() const { return problem_; }
  const std::string& address() const { return address_; }

  // The connection that owns `name` now (its unique name); empty when nobody
  // does.
  std::string ownerOf(const std::string& name) const;
  // The pid of the process that owns `name` now; nothing when nobody does.
  std::optional<pid_t> ownerPidOf(const std::string& name) const;
  // Waits until nobody owns `name`.
  bool waitUntilUnowned(const std::string& name, std::chrono::milliseconds timeout) const;

 private:
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
  std::string problem_;
};

// Holds a reservation name the way a sound server does: with room for a
// replacement, answering requests to let go by its policy, and taking the
// name again as soon as it is free.
class ReservationHolder {
 public:
  // silent: takes the request and never answers it.
  enum class Policy { releases, refuses, silent };

  ReservationHolder(std::string name, Policy policy, std::int32_t priority = 0);
  ~ReservationHolder();
  ReservationHolder(const ReservationHolder&) = delete;
  ReservationHolder& operator=(const ReservationHolder&) = delete;

  bool holding() const { return holding_.load(); }
  const std::string& uniqueName() const { return unique_; }
  // Requests to let go that reached this holder.
  int releaseRequests() const { return requests_.load(); }
  bool waitUntilHolding(bool holding, std::chrono::milliseconds timeout) const;

 private:
  void serve();
  void claim();
  static int onRequestRelease(sd_bus_message* message, void* self, sd_bus_error*);
  static int onOwnerChanged(sd_bus_message* message, void* self, sd_bus_error*);
  static int onPriority(sd_bus*, const char*, const char*, const char*, struct sd_bus_message* reply, void* self,
                        sd_bus_error*);

  const std::string name_;
  const Policy policy_;
  const std::int32_t priority_;
  sd_bus* bus_ = nullptr;
  std::string unique_;
  std::atomic<bool> holding_{false};
  std::atomic<int> requests_{0};
  std::atomic<bool> quitting_{false};
  std::thread thread_;
};

}  // namespace corvane::testing
