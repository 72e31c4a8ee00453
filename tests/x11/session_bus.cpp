#include "tests/x11/session_bus.hpp"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <future>

namespace corvane::testing {

namespace {

std::string objectPathOf(const std::string& name) {
  std::string path = "/" + name;
  for (char& c : path) {
    if (c == '.') c = '/';
  }
  return path;
}

sd_bus* connect(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  sd_bus_set_method_call_timeout(bus, 2'000'000);
  return bus;
}

}  // namespace

SessionBus::SessionBus() {
  SpawnOptions options;
  options.args = {"--session", "--nofork", "--nopidfile", "--nosyslog", "--print-address=1"};
  try {
    daemon_ = std::make_unique<ChildProcess>("/usr/bin/dbus-daemon", options);
  } catch (const std::exception& e) {
    problem_ = std::string("dbus-daemon could not be started: ") + e.what();
    return;
  }
  auto line = daemon_->readStdoutLine(std::chrono::seconds(5));
  if (!line || line->empty()) {
    problem_ = "dbus-daemon gave no address: " + daemon_->stderrText();
    return;
  }
  address_ = *line;
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

SessionBus::~SessionBus() {
  if (!address_.empty()) unsetenv("DBUS_SESSION_BUS_ADDRESS");
  daemon_.reset();  // by its pid
}

std::string SessionBus::ownerOf(const std::string& name) const {
  sd_bus* bus = connect(address_);
  if (!bus) return {};
  std::string owner;
  sd_bus_creds* creds = nullptr;
  if (sd_bus_get_name_creds(bus, name.c_str(), SD_BUS_CREDS_UNIQUE_NAME, &creds) >= 0) {
    const char* unique = nullptr;
    if (sd_bus_creds_get_unique_name(creds, &unique) >= 0 && unique) owner = unique;
    sd_bus_creds_unref(creds);
  }
  sd_bus_close_unref(bus);
  return owner;
}

std::optional<pid_t> SessionBus::ownerPidOf(const std::string& name) const {
  sd_bus* bus = connect(address_);
  if (!bus) return std::nullopt;
  std::optional<pid_t> owner;
  sd_bus_creds* creds = nullptr;
  if (sd_bus_get_name_creds(bus, name.c_str(), SD_BUS_CREDS_PID, &creds) >= 0) {
    pid_t pid = 0;
    if (sd_bus_creds_get_pid(creds, &pid) >= 0) owner = pid;
    sd_bus_creds_unref(creds);
  }
  sd_bus_close_unref(bus);
  return owner;
}

bool SessionBus::waitUntilUnowned(const std::string& name, std::chrono::milliseconds timeout) const {
  const auto giveUp = std::chrono::steady_clock::now() + timeout;
  do {
    if (ownerOf(name).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < giveUp);
  return false;
}

ReservationHolder::ReservationHolder(std::string name, Policy policy, std::int32_t priority)
    : name_(std::move(name)), policy_(policy), priority_(priority) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  bus_ = address ? connect(address) : nullptr;
  if (!bus_) return;
  const char* unique = nullptr;
  if (sd_bus_get_unique_name(bus_, &unique) >= 0 && unique) unique_ = unique;
  static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RequestRelease", "i", "b", &ReservationHolder::onRequestRelease, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_PROPERTY("Priority", "i", &ReservationHolder::onPriority, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_VTABLE_END};
  sd_bus_add_object_vtable(bus_, nullptr, objectPathOf(name_).c_str(), "org.freedesktop.ReserveDevice1", vtable, this);
  const std::string match = "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                            "member='NameOwnerChanged',arg0='" + name_ + "'";
  sd_bus_add_match(bus_, nullptr, match.c_str(), &ReservationHolder::onOwnerChanged, this);
  claim();
  thread_ = std::thread([this] { serve(); });
}

ReservationHolder::~ReservationHolder() {
  quitting_ = true;
  if (thread_.joinable()) thread_.join();
  if (bus_) sd_bus_close_unref(bus_);
}

void ReservationHolder::claim() {
  // As a sound server claims its cards: it may be replaced by a program that
  // asks it first.
  const int r = sd_bus_request_name(bus_, name_.c_str(), SD_BUS_NAME_ALLOW_REPLACEMENT);
  holding_ = r >= 0 || r == -EALREADY;
}

void ReservationHolder::serve() {
  while (!quitting_) {
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
    sd_bus_wait(bus_, 20'000);
  }
}

bool ReservationHolder::waitUntilHolding(bool holding, std::chrono::milliseconds timeout) const {
  const auto giveUp = std::chrono::steady_clock::now() + timeout;
  while (holding_.load() != holding) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int ReservationHolder::onRequestRelease(sd_bus_message* message, void* self, sd_bus_error*) {
  auto& holder = *static_cast<ReservationHolder*>(self);
  std::int32_t priority = 0;
  sd_bus_message_read(message, "i", &priority);
  ++holder.requests_;
  if (holder.policy_ == Policy::silent) return 1;  // handled, and no reply ever comes
  const bool gives = holder.policy_ == Policy::releases && priority > holder.priority_;
  return sd_bus_reply_method_return(message, "b", gives ? 1 : 0);
}

int ReservationHolder::onOwnerChanged(sd_bus_message* message, void* self, sd_bus_error*) {
  auto& holder = *static_cast<ReservationHolder*>(self);
  const char* name = nullptr;
  const char* before = nullptr;
  const char* after = nullptr;
  if (sd_bus_message_read(message, "sss", &name, &before, &after) < 0) return 0;
  const std::string now = after ? after : "";
  holder.holding_ = now == holder.unique_;
  // The card is free again: take it back, as the sound server does.
  if (now.empty()) holder.claim();
  return 0;
}

int ReservationHolder::onPriority(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                                  sd_bus_error*) {
  return sd_bus_message_append(reply, "i", static_cast<ReservationHolder*>(self)->priority_);
}

}  // namespace corvane::testing
