#pragma once
// The process's one session-bus connection to the compositor. Mutter ends a
// remote-desktop or screen-cast session when the connection that made it goes,
// so every service of this backend shares this connection for the life of the
// process.
//
// sd-bus connections are not thread-safe, so the connection belongs to a
// thread of its own: callers hand it work and wait for the answer with a bound
// of their own, never longer. The main loop therefore never waits on the
// compositor for more than the bound it asked for, and signals are served even
// while no caller waits.

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace corvane::platform::wayland {

// A method call's wait on the bus thread; callers bound their own wait too.
inline constexpr std::chrono::milliseconds kCallTimeout{2000};

class Bus {
 public:
  using Work = std::function<void(sd_bus*)>;
  using SignalHandler = std::function<void(sd_bus_message*)>;

  // The shared connection, made on first use; null when there is no session
  // bus to connect to.
  static std::shared_ptr<Bus> shared();

  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Runs `work` on the bus thread and waits at most `bound` for it to finish.
  // False when it did not finish in time (it still runs later, so what it
  // touches must be owned by the work itself) or the bus thread is gone.
  bool run(Work work, std::chrono::milliseconds bound);
  // Runs `work` on the bus thread without waiting.
  void post(Work work);

  // Calls `handler` on the bus thread for every message that matches `rule`
  // until unsubscribed; 0 when the match could not be added in time.
  std::uint64_t subscribe(const std::string& rule, SignalHandler handler);
  void unsubscribe(std::uint64_t token);

  // False once the connection was lost.
  bool connected() const;

 private:
  struct State;
  explicit Bus(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Reads a {sv} dictionary entry by entry: `onEntry` is given each key with the
// message at the variant, and must read or skip it.
int readDictionary(sd_bus_message* message, const std::function<int(const std::string& key)>& onEntry);

// Whether `name` has an owner on `bus`; false when the bus does not answer.
bool nameHasOwner(sd_bus* bus, const char* name);

}  // namespace corvane::platform::wayland
