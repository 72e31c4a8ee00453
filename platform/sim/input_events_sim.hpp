#pragma once
// A simulated input system: records what the agent posts, runs taps on the
// main loop over local and posted events in the order they happen, and lets a
// test press keys locally or switch taps off as the system would.
//
// Everything here, control surface included, is used on the main loop's
// thread. Events travel to the taps through jobs posted on `main`, so a test
// runs the loop (poll) before it looks at what the taps did.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/input_events.hpp"

namespace corvane::platform::sim {

class SimInputEvents final : public InputEvents {
 public:
  explicit SimInputEvents(asio::io_context& main);
  // Reports (through onLeftPressed) any key or button the agent posted a down
  // event for and never released.
  ~SimInputEvents() override;

  std::optional<InputEvent> createKeyboardEvent(std::uint16_t keyCode, bool down) override;
  std::optional<InputEvent> createMouseEvent(EventType type, Point location, MouseButton button) override;
  std::optional<InputEvent> createScrollWheelEvent(ScrollUnits units, std::int32_t wheel) override;
  void post(const InputEvent& event) override;
  std::int32_t pixelsPerWheelNotch() const override { return wheelNotchPixels; }
  void restoreAfterRemoteInput() override { ++restoresAfterRemoteInput; }
  std::unique_ptr<EventTap> createEventTap(std::uint64_t eventMask, TapCallback callback) override;
  std::unique_ptr<RunLoopSource> addToMainLoop(EventTap& tap) override;

  // --- control surface ---

  // Every event the agent posted, exactly as posted (flags and tag included).
  const std::vector<InputEvent>& posted() const;
  // Events that passed every tap and so reached applications, local and
  // posted, in order.
  const std::vector<InputEvent>& delivered() const;
  // Events some tap swallowed, in order.
  const std::vector<InputEvent>& swallowed() const;
  void clearRecords();

  // Local hardware input (user data 0), queued behind everything before it.
  void injectLocal(InputEvent event);
  void localKeyDown(std::uint16_t keyCode, std::uint64_t flags = 0);
  void localKeyUp(std::uint16_t keyCode, std::uint64_t flags = 0);
  void localMouseMove(Point location);

  // The system switches every live tap off: each stops receiving events and
  // its callback gets the pseudo-event `reason` (queued like any event).
  void disableTapsBySystem(EventType reason = EventType::TapDisabledByTimeout);

  // Taps made and not yet invalidated, and all taps ever made.
  int liveTaps() const;
  int tapsCreated() const;
  // Live taps that are enabled and on the main loop.
  int activeTaps() const;
  // Live taps told to swallow local input as a whole (setSwallowLocalInput).
  // The simulation still swallows by verdict; this is the state a backend
  // that grabs devices would be in.
  int swallowingTaps() const;

  // A system that scrolls by whole notches of this many pixels (0: by pixel).
  std::int32_t wheelNotchPixels = 0;
  // How often the agent said remote control ended.
  int restoresAfterRemoteInput = 0;
  // Called with every posted event, as it is posted.
  std::function<void(const InputEvent&)> onPost;

  // Failure switches.
  bool refuseTaps = false;
  bool failEventCreation = false;
  // Taps made while set refuse to swallow local input (a device the system
  // will not let go of).
  bool refuseSwallowing = false;

  // Keys and buttons held down by posted events (down without a later up).
  std::set<std::uint16_t> pressedKeys() const;
  std::set<MouseButton> pressedButtons() const;
  bool nothingHeld() const { return pressedKeys().empty() && pressedButtons().empty(); }
  // Called by the destructor with a description when something is still held.
  std::function<void(const std::string& what)> onLeftPressed;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::platform::sim
