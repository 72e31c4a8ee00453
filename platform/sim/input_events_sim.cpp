#include "platform/sim/input_events_sim.hpp"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <deque>
#include <utility>

namespace corvane::platform::sim {
namespace {

struct TapRecord {
  std::uint64_t mask = 0;
  TapCallback callback;
  bool enabled = false;
  bool onLoop = false;
  bool invalid = false;
  bool swallowing = false;

  bool live() const { return !invalid; }
  bool active() const { return !invalid && enabled && onLoop; }
  void invalidate() {
    invalid = true;
    enabled = false;
    swallowing = false;
    callback = nullptr;
  }
};

bool isPseudo(EventType type) {
  return type == EventType::TapDisabledByTimeout || type == EventType::TapDisabledByUserInput;
}

}  // namespace

struct SimInputEvents::State : std::enable_shared_from_this<State> {
  explicit State(asio::io_context& m) : main(m) {}

  struct Pending {
    InputEvent event;
    std::shared_ptr<TapRecord> only;  // set for a pseudo-event aimed at one tap
  };

  asio::io_context& main;
  std::vector<std::shared_ptr<TapRecord>> taps;  // in creation order
  std::deque<Pending> queue;
  std::vector<InputEvent> posted, delivered, swallowed;
  // A key is either down or up, however many downs were posted.
  std::set<std::uint16_t> keys;
  std::set<MouseButton> buttons;
  int created = 0;

  void enqueue(Pending pending) {
    queue.push_back(std::move(pending));
    asio::post(main, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->deliverOne();
    });
  }

  void deliverOne() {
    if (queue.empty()) return;
    Pending next = std::move(queue.front());
    queue.pop_front();
    if (next.only) {
      // The system tells a tap it was switched off, even though it is no longer
      // enabled; a tap already gone hears nothing.
      if (next.only->live() && next.only->onLoop && next.only->callback) {
        auto callback = next.only->callback;
        callback(next.event.type, next.event);
      }
      return;
    }
    // Taps inserted at the head see events first, so the newest tap goes first.
    auto snapshot = taps;
    for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
      auto& tap = *it;
      if (!tap->active() || !(tap->mask & eventMaskBit(next.event.type))) continue;
      auto callback = tap->callback;
      if (callback(next.event.type, next.event) == TapVerdict::Swallow) {
        swallowed.push_back(next.event);
        return;
      }
    }
    delivered.push_back(next.event);
  }

  void track(const InputEvent& event) {
    switch (event.type) {
      case EventType::KeyDown: keys.insert(event.keyCode); break;
      case EventType::KeyUp: keys.erase(event.keyCode); break;
      case EventType::LeftMouseDown:
      case EventType::RightMouseDown:
      case EventType::OtherMouseDown: buttons.insert(event.button); break;
      case EventType::LeftMouseUp:
      case EventType::RightMouseUp:
      case EventType::OtherMouseUp:
        buttons.erase(event.button);
        break;
      default: break;
    }
  }
};

namespace {

class SimTap final : public EventTap {
 public:
  explicit SimTap(std::shared_ptr<TapRecord> record) : record_(std::move(record)) {}
  ~SimTap() override { record_->invalidate(); }
  void enable(bool enabled) override {
    if (!record_->invalid) record_->enabled = enabled;
  }
  void invalidate() override { record_->invalidate(); }
  bool setSwallowLocalInput(bool swallow) override {
    if (record_->invalid) return !swallow;
    if (swallow && refuse_) {
      record_->swallowing = false;
      return false;
    }
    record_->swallowing = swallow;
    return true;
  }
  const std::shared_ptr<TapRecord>& record() const { return record_; }
  void refuseSwallowing(bool refuse) { refuse_ = refuse; }

 private:
  std::shared_ptr<TapRecord> record_;
  bool refuse_ = false;
};

class SimTapSource final : public RunLoopSource {
 public:
  explicit SimTapSource(std::shared_ptr<TapRecord> record) : record_(std::move(record)) {}
  ~SimTapSource() override { removeFromMainLoop(); }
  void removeFromMainLoop() override { record_->onLoop = false; }

 private:
  std::shared_ptr<TapRecord> record_;
};

}  // namespace

SimInputEvents::SimInputEvents(asio::io_context& main) : state_(std::make_shared<State>(main)) {}

SimInputEvents::~SimInputEvents() {
  if (!onLeftPressed || nothingHeld()) return;
  std::string what = "still held after the last event:";
  for (auto key : pressedKeys()) what += " key " + std::to_string(key);
  for (auto button : pressedButtons()) what += " button " + std::to_string(static_cast<int>(button));
  onLeftPressed(what);
}

std::optional<InputEvent> SimInputEvents::createKeyboardEvent(std::uint16_t keyCode, bool down) {
  if (failEventCreation) return std::nullopt;
  return keyboardEvent(keyCode, down);
}

std::optional<InputEvent> SimInputEvents::createMouseEvent(EventType type, Point location, MouseButton button) {
  if (failEventCreation) return std::nullopt;
  return mouseEvent(type, location, button);
}

std::optional<InputEvent> SimInputEvents::createScrollWheelEvent(ScrollUnits units, std::int32_t wheel) {
  if (failEventCreation) return std::nullopt;
  return scrollWheelEvent(units, wheel);
}

void SimInputEvents::post(const InputEvent& event) {
  state_->posted.push_back(event);
  if (onPost) onPost(event);
  state_->track(event);
  state_->enqueue({event, nullptr});
}

std::unique_ptr<EventTap> SimInputEvents::createEventTap(std::uint64_t eventMask, TapCallback callback) {
  if (refuseTaps || !callback) return nullptr;
  auto record = std::make_shared<TapRecord>();
  record->mask = eventMask;
  record->callback = std::move(callback);
  state_->taps.push_back(record);
  ++state_->created;
  auto tap = std::make_unique<SimTap>(std::move(record));
  tap->refuseSwallowing(refuseSwallowing);
  return tap;
}

std::unique_ptr<RunLoopSource> SimInputEvents::addToMainLoop(EventTap& tap) {
  auto& record = static_cast<SimTap&>(tap).record();
  record->onLoop = true;
  return std::make_unique<SimTapSource>(record);
}

const std::vector<InputEvent>& SimInputEvents::posted() const { return state_->posted; }
const std::vector<InputEvent>& SimInputEvents::delivered() const { return state_->delivered; }
const std::vector<InputEvent>& SimInputEvents::swallowed() const { return state_->swallowed; }

void SimInputEvents::clearRecords() {
  state_->posted.clear();
  state_->delivered.clear();
  state_->swallowed.clear();
}

void SimInputEvents::injectLocal(InputEvent event) {
  event.userData = 0;
  state_->enqueue({event, nullptr});
}

void SimInputEvents::localKeyDown(std::uint16_t keyCode, std::uint64_t flags) {
  InputEvent event;
  event.type = EventType::KeyDown;
  event.keyCode = keyCode;
  event.flags = flags;
  injectLocal(event);
}

void SimInputEvents::localKeyUp(std::uint16_t keyCode, std::uint64_t flags) {
  InputEvent event;
  event.type = EventType::KeyUp;
  event.keyCode = keyCode;
  event.flags = flags;
  injectLocal(event);
}

void SimInputEvents::localMouseMove(Point location) {
  InputEvent event;
  event.type = EventType::MouseMoved;
  event.location = location;
  injectLocal(event);
}

void SimInputEvents::disableTapsBySystem(EventType reason) {
  if (!isPseudo(reason)) return;
  for (auto& tap : state_->taps) {
    if (!tap->live() || !tap->enabled) continue;
    tap->enabled = false;
    InputEvent pseudo;
    pseudo.type = reason;
    state_->enqueue({pseudo, tap});
  }
}

int SimInputEvents::liveTaps() const {
  return static_cast<int>(std::count_if(state_->taps.begin(), state_->taps.end(), [](auto& t) { return t->live(); }));
}

int SimInputEvents::activeTaps() const {
  return static_cast<int>(
      std::count_if(state_->taps.begin(), state_->taps.end(), [](auto& t) { return t->active(); }));
}

int SimInputEvents::swallowingTaps() const {
  return static_cast<int>(
      std::count_if(state_->taps.begin(), state_->taps.end(), [](auto& t) { return t->live() && t->swallowing; }));
}

int SimInputEvents::tapsCreated() const { return state_->created; }

std::set<std::uint16_t> SimInputEvents::pressedKeys() const { return state_->keys; }

std::set<MouseButton> SimInputEvents::pressedButtons() const { return state_->buttons; }

}  // namespace corvane::platform::sim

namespace corvane::platform {

std::unique_ptr<InputEvents> makeSystemInputEvents(asio::io_context& main) {
  return std::make_unique<sim::SimInputEvents>(main);
}

}  // namespace corvane::platform
