#include "platform/wayland/bus_wayland.hpp"

#include "platform/linux/user_bus_linux.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace corvane::platform::wayland {

struct Bus::State {
  sd_bus* bus = nullptr;
  int wake = -1;
  std::mutex mutex;
  std::deque<Work> queue;
  bool quitting = false;
  std::atomic<bool> connected{true};
  std::thread thread;

  struct Subscription {
    sd_bus_slot* slot = nullptr;
    SignalHandler handler;
    ~Subscription() { sd_bus_slot_unref(slot); }
  };
  // Bus thread only.
  std::map<std::uint64_t, std::unique_ptr<Subscription>> subscriptions;
  std::atomic<std::uint64_t> lastToken{0};

  void serve() {
    while (true) {
      std::deque<Work> work;
      bool last = false;
      {
        std::lock_guard lock(mutex);
        last = quitting;
        work.swap(queue);
      }
      // Work handed over before the end still goes out (a session's Stop).
      for (Work& w : work) w(bus);
      if (last) break;
      int r = 0;
      while (connected && (r = sd_bus_process(bus, nullptr)) > 0) {
      }
      if (r < 0) connected = false;

      pollfd fds[2] = {{wake, POLLIN, 0}, {-1, 0, 0}};
      int timeout = -1;
      if (connected) {
        fds[1].fd = sd_bus_get_fd(bus);
        fds[1].events = static_cast<short>(sd_bus_get_events(bus));
        std::uint64_t until = 0;
        if (sd_bus_get_timeout(bus, &until) > 0 && until != UINT64_MAX) {
          timespec now{};
          clock_gettime(CLOCK_MONOTONIC, &now);
          const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
          timeout = until > nowUs ? static_cast<int>((until - nowUs + 999) / 1000) : 0;
        }
      }
      poll(fds, connected ? 2 : 1, timeout);
      std::uint64_t drained = 0;
      if (fds[0].revents & POLLIN) (void)!read(wake, &drained, sizeof drained);
    }
    subscriptions.clear();
  }

  void wakeUp() {
    const std::uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  }
};

std::shared_ptr<Bus> Bus::shared() {
  static std::mutex mutex;
  static std::shared_ptr<Bus> bus;
  std::lock_guard lock(mutex);
  if (bus && bus->connected()) return bus;
  sd_bus* connection = linux_desktop::openUserBus(kCallTimeout);
  if (!connection) return nullptr;
  auto state = std::make_shared<State>();
  state->bus = connection;
  state->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake < 0) {
    sd_bus_flush_close_unref(connection);
    return nullptr;
  }
  state->thread = std::thread([raw = state.get()] { raw->serve(); });
  bus.reset(new Bus(std::move(state)));
  return bus;
}

Bus::Bus(std::shared_ptr<State> state) : state_(std::move(state)) {}

Bus::~Bus() {
  {
    std::lock_guard lock(state_->mutex);
    state_->quitting = true;
  }
  state_->wakeUp();
  if (state_->thread.joinable()) state_->thread.join();
  state_->queue.clear();
  // What the last work sent is flushed (bounded by the call timeout).
  sd_bus_flush_close_unref(state_->bus);
  close(state_->wake);
}

void Bus::post(Work work) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->quitting) return;
    state_->queue.push_back(std::move(work));
  }
  state_->wakeUp();
}

bool Bus::run(Work work, std::chrono::milliseconds bound) {
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  post([work = std::move(work), done](sd_bus* bus) {
    work(bus);
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->mutex);
  return done->cv.wait_for(lock, bound, [&] { return done->done; });
}

std::uint64_t Bus::subscribe(const std::string& rule, SignalHandler handler) {
  const std::uint64_t token = ++state_->lastToken;
  // Whether the watch was added, and whether the caller gave up on it first:
  // a watch added after the caller was told there is none would never be
  // taken away, and its handler would run on what the caller let go.
  struct Outcome {
    std::mutex mutex;
    bool added = false;
    bool abandoned = false;
  };
  auto outcome = std::make_shared<Outcome>();
  run(
      [state = state_.get(), token, rule, handler = std::move(handler), outcome](sd_bus* bus) mutable {
        {
          std::lock_guard lock(outcome->mutex);
          if (outcome->abandoned) return;
        }
        auto subscription = std::make_unique<State::Subscription>();
        subscription->handler = std::move(handler);
        const int r = sd_bus_add_match(
            bus, &subscription->slot, rule.c_str(),
            [](sd_bus_message* message, void* userdata, sd_bus_error*) {
              static_cast<State::Subscription*>(userdata)->handler(message);
              return 0;
            },
            subscription.get());
        if (r < 0) return;
        // Given up on while the bus added it: the subscription goes, and its
        // slot with it.
        std::lock_guard lock(outcome->mutex);
        if (outcome->abandoned) return;
        // The slot is ours to free, before the subscription it points at.
        state->subscriptions.emplace(token, std::move(subscription));
        outcome->added = true;
      },
      kCallTimeout);
  std::lock_guard lock(outcome->mutex);
  // Added just after the wait ended is added all the same.
  if (!outcome->added) outcome->abandoned = true;
  return outcome->added ? token : 0;
}

void Bus::unsubscribe(std::uint64_t token) {
  if (token == 0) return;
  post([state = state_.get(), token](sd_bus*) { state->subscriptions.erase(token); });
}

bool Bus::connected() const { return state_->connected.load(); }

bool nameHasOwner(sd_bus* bus, const char* name) {
  sd_bus_message* reply = nullptr;
  int owned = 0;
  const bool ok = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", nullptr, &reply, "s", name) >= 0 &&
                  sd_bus_message_read(reply, "b", &owned) >= 0;
  sd_bus_message_unref(reply);
  return ok && owned;
}

int readDictionary(sd_bus_message* message, const std::function<int(const std::string& key)>& onEntry) {
  int r = sd_bus_message_enter_container(message, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(message, "s", &key)) < 0) return r;
    if ((r = onEntry(key ? key : "")) < 0) return r;
    if ((r = sd_bus_message_exit_container(message)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(message);
}

}  // namespace corvane::platform::wayland
