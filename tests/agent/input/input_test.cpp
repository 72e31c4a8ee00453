#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/input/remote_input.hpp"
#include "tests/agent/safety/safety_fixture.hpp"

namespace corvane::testing {
namespace {

using platform::EventType;
using platform::InputEvent;
using platform::MouseButton;
namespace flag = platform::event_flags;

constexpr double kLastX = kFirstBounds.x + kFirstBounds.width - 1;
constexpr double kLastY = kFirstBounds.y + kFirstBounds.height - 1;

InputEvent mouse(EventType type, double x, double y, MouseButton button, std::uint64_t flags = 0) {
  InputEvent e;
  e.type = type;
  e.location = {x, y};
  e.button = button;
  e.flags = flags;
  e.userData = remoteEventTag;
  return e;
}

InputEvent key(EventType type, std::uint16_t code, std::uint64_t flags = 0) {
  InputEvent e;
  e.type = type;
  e.keyCode = code;
  e.flags = flags;
  e.userData = remoteEventTag;
  return e;
}

InputEvent wheel(std::int32_t value) {
  InputEvent e;
  e.type = EventType::ScrollWheel;
  e.wheel = value;
  e.units = platform::ScrollUnits::Pixel;
  e.userData = remoteEventTag;
  return e;
}

Packet pointer(const char* action, Packet x, Packet y, Packet button) {
  Packet p{{"type", "pointer"}, {"action", action}, {"x", std::move(x)}, {"y", std::move(y)}};
  if (!button.is_null()) p["button"] = std::move(button);
  return p;
}

Packet keyCommand(const char* code, const char* action) { return {{"type", "key"}, {"code", code}, {"action", action}}; }

Packet wheelCommand(Packet delta) { return {{"type", "wheel"}, {"delta", std::move(delta)}}; }

struct Case {
  const char* what;
  std::vector<Packet> before;  // applied first; their events are not checked
  Packet command;
  std::optional<InputEvent> posted;  // what `command` alone posts, or nothing
};

std::vector<Case> cases() {
  const auto move0 = pointer("move", 0.5, 0.5, 0);
  return {
      {"top-left corner", {}, pointer("move", 0, 0, 0),
       mouse(EventType::MouseMoved, kFirstBounds.x, kFirstBounds.y, MouseButton::Left)},
      {"bottom-right corner is the last point", {}, pointer("move", 1, 1, 0),
       mouse(EventType::MouseMoved, kLastX, kLastY, MouseButton::Left)},
      {"middle", {}, pointer("move", 0.5, 0.25, 2),
       mouse(EventType::MouseMoved, 100 + 0.5 * 1919, 50 + 0.25 * 1079, MouseButton::Right)},
      {"x below 0", {}, pointer("move", -0.01, 0.5, 0), std::nullopt},
      {"x above 1", {}, pointer("move", 1.0001, 0.5, 0), std::nullopt},
      {"y below 0", {}, pointer("move", 0.5, -0.01, 0), std::nullopt},
      {"y above 1", {}, pointer("move", 0.5, 1.0001, 0), std::nullopt},
      {"x as a string", {}, pointer("move", "0.5", 0.5, 0), std::nullopt},
      {"y as a boolean", {}, pointer("move", 0.5, true, 0), std::nullopt},
      {"button 3", {}, pointer("down", 0.5, 0.5, 3), std::nullopt},
      {"button -1", {}, pointer("down", 0.5, 0.5, -1), std::nullopt},
      {"button 1.5", {}, pointer("down", 0.5, 0.5, 1.5), std::nullopt},
      {"button as a string", {}, pointer("down", 0.5, 0.5, "0"), std::nullopt},
      {"move without a button", {}, pointer("move", 0.5, 0.5, nullptr), std::nullopt},
      {"unknown pointer action", {}, pointer("click", 0.5, 0.5, 0), std::nullopt},
      {"left down", {}, pointer("down", 0, 0, 0),
       mouse(EventType::LeftMouseDown, kFirstBounds.x, kFirstBounds.y, MouseButton::Left)},
      {"middle down", {}, pointer("down", 0, 0, 1),
       mouse(EventType::OtherMouseDown, kFirstBounds.x, kFirstBounds.y, MouseButton::Center)},
      {"right down", {}, pointer("down", 0, 0, 2),
       mouse(EventType::RightMouseDown, kFirstBounds.x, kFirstBounds.y, MouseButton::Right)},
      {"right up", {pointer("down", 0, 0, 2)}, pointer("up", 1, 1, 2),
       mouse(EventType::RightMouseUp, kLastX, kLastY, MouseButton::Right)},
      {"up of a button not held still posts", {}, pointer("up", 0, 0, 1),
       mouse(EventType::OtherMouseUp, kFirstBounds.x, kFirstBounds.y, MouseButton::Center)},
      {"move with left held drags", {pointer("down", 0, 0, 0)}, pointer("move", 1, 1, 0),
       mouse(EventType::LeftMouseDragged, kLastX, kLastY, MouseButton::Left)},
      {"move with right held drags right", {pointer("down", 0, 0, 2)}, pointer("move", 1, 1, 0),
       mouse(EventType::RightMouseDragged, kLastX, kLastY, MouseButton::Left)},
      {"left wins over right", {pointer("down", 0, 0, 2), pointer("down", 0, 0, 0)}, pointer("move", 1, 1, 2),
       mouse(EventType::LeftMouseDragged, kLastX, kLastY, MouseButton::Right)},
      {"middle alone is a plain move", {pointer("down", 0, 0, 1)}, pointer("move", 1, 1, 1),
       mouse(EventType::MouseMoved, kLastX, kLastY, MouseButton::Center)},
      {"after left up a move is plain", {pointer("down", 0, 0, 0), pointer("up", 0, 0, 0)}, move0,
       mouse(EventType::MouseMoved, 100 + 0.5 * 1919, 50 + 0.5 * 1079, MouseButton::Left)},
      {"pointer carries held modifiers", {keyCommand("ShiftLeft", "down")}, pointer("down", 0, 0, 0),
       mouse(EventType::LeftMouseDown, kFirstBounds.x, kFirstBounds.y, MouseButton::Left, flag::kShift)},
      {"wheel 1200", {}, wheelCommand(1200), wheel(-1200)},
      {"wheel -1200", {}, wheelCommand(-1200), wheel(1200)},
      {"wheel 120", {}, wheelCommand(120), wheel(-120)},
      {"wheel 120.0 is the integer 120", {}, wheelCommand(120.0), wheel(-120)},
      {"wheel 1201", {}, wheelCommand(1201), std::nullopt},
      {"wheel -1201", {}, wheelCommand(-1201), std::nullopt},
      {"wheel 12.5", {}, wheelCommand(12.5), std::nullopt},
      {"wheel as a string", {}, wheelCommand("120"), std::nullopt},
      {"wheel ignores held modifiers", {keyCommand("MetaLeft", "down")}, wheelCommand(10), wheel(-10)},
      {"modifier down carries its own flag", {}, keyCommand("ControlLeft", "down"),
       key(EventType::KeyDown, 59, flag::kControl)},
      {"key under a held modifier", {keyCommand("ControlLeft", "down")}, keyCommand("KeyC", "down"),
       key(EventType::KeyDown, 8, flag::kControl)},
      {"modifier up no longer carries it", {keyCommand("ControlLeft", "down")}, keyCommand("ControlLeft", "up"),
       key(EventType::KeyUp, 59)},
      {"key after the modifier is up", {keyCommand("ControlLeft", "down"), keyCommand("ControlLeft", "up")},
       keyCommand("KeyC", "down"), key(EventType::KeyDown, 8)},
      {"the other side keeps the flag", {keyCommand("ShiftLeft", "down"), keyCommand("ShiftRight", "down")},
       keyCommand("ShiftLeft", "up"), key(EventType::KeyUp, 56, flag::kShift)},
      {"all four modifiers",
       {keyCommand("MetaRight", "down"), keyCommand("AltRight", "down"), keyCommand("ControlRight", "down")},
       keyCommand("ShiftRight", "down"),
       key(EventType::KeyDown, 60, flag::kCommand | flag::kOption | flag::kControl | flag::kShift)},
      {"caps lock sets no flag", {keyCommand("CapsLock", "down")}, keyCommand("KeyA", "down"),
       key(EventType::KeyDown, 0)},
      {"up of a key not held still posts", {}, keyCommand("Escape", "up"), key(EventType::KeyUp, 53)},
      {"unknown key name", {}, keyCommand("keya", "down"), std::nullopt},
      {"key name not in the table", {}, keyCommand("F13", "down"), std::nullopt},
      {"unknown key action", {}, keyCommand("KeyA", "press"), std::nullopt},
      {"key code as a number", {}, Packet{{"type", "key"}, {"code", 0}, {"action", "down"}}, std::nullopt},
      {"no type", {}, Packet{{"code", "KeyA"}, {"action", "down"}}, std::nullopt},
      {"type in other letter case", {}, Packet{{"type", "Key"}, {"code", "KeyA"}, {"action", "down"}},
       std::nullopt},
  };
}

class InputInjection : public SafetyFixture {};

TEST_F(InputInjection, PostsExactlyTheEventEachCommandAsksFor) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    auto ch = newChannel();
    startStreaming(*ch);
    for (const auto& command : c.before) ch->input(command);
    auto pointBefore = ch->point;
    auto heldBefore = ch->heldKeys;
    std::size_t already = inputEvents.posted().size();

    ch->input(c.command);

    std::vector<InputEvent> fresh(inputEvents.posted().begin() + static_cast<std::ptrdiff_t>(already),
                                  inputEvents.posted().end());
    if (c.posted) {
      ASSERT_EQ(fresh.size(), 1u);
      EXPECT_EQ(fresh[0], *c.posted);
    } else {
      EXPECT_TRUE(fresh.empty());
      EXPECT_EQ(ch->point, pointBefore) << "an ignored command moved the pointer";
      EXPECT_EQ(ch->heldKeys, heldBefore) << "an ignored command changed the held keys";
    }
    ch->stop();
    run();
  }
}

TEST_F(InputInjection, RemembersWhatIsHeldAndWhereThePointerIs) {
  startStreaming();
  channel->input(keyCommand("ShiftLeft", "down"));
  channel->input(keyCommand("KeyA", "down"));
  channel->input(keyCommand("KeyA", "up"));
  channel->input(pointer("down", 1, 0, 2));
  EXPECT_EQ(channel->heldKeys, (std::set<std::uint16_t>{56}));
  EXPECT_EQ(channel->heldButtons, (std::set<int>{2}));
  EXPECT_EQ(channel->point, (platform::Point{kLastX, kFirstBounds.y}));
  EXPECT_EQ(channel->flags(), flag::kShift);
}

TEST_F(InputInjection, CollapsesAnAxisNarrowerThanOnePointToItsOrigin) {
  screenCapture.setDisplayBounds(1, {10, 20, 0.5, 1});
  startStreaming();
  channel->input(pointer("move", 1, 1, 0));
  ASSERT_EQ(inputEvents.posted().size(), 1u);
  EXPECT_EQ(inputEvents.posted()[0].location, (platform::Point{10, 20}));
}

TEST_F(InputInjection, DropsEverythingWithoutStreamControlOrTrust) {
  const Packet shift = keyCommand("ShiftLeft", "down");

  channel->input(shift);  // no stream yet
  auto viewOnly = newChannel();
  startStreaming(*viewOnly, /*control=*/false);
  viewOnly->input(shift);
  viewOnly->input(pointer("down", 0.5, 0.5, 0));
  EXPECT_TRUE(inputEvents.posted().empty());
  EXPECT_TRUE(channel->heldKeys.empty());
  EXPECT_TRUE(viewOnly->heldKeys.empty());
  EXPECT_TRUE(viewOnly->heldButtons.empty());

  startStreaming();
  permissions.accessibility = false;  // withdrawn mid-session
  channel->input(shift);
  EXPECT_TRUE(inputEvents.posted().empty());
  EXPECT_TRUE(channel->heldKeys.empty());

  permissions.accessibility = true;  // asked again for every command
  channel->input(shift);
  EXPECT_EQ(inputEvents.posted().size(), 1u);
}

TEST_F(InputInjection, KeepsTheHeldChangeWhenTheSystemCannotMakeTheEvent) {
  startStreaming();
  inputEvents.failEventCreation = true;
  channel->input(keyCommand("ShiftLeft", "down"));
  channel->input(pointer("down", 0.5, 0.5, 0));
  EXPECT_TRUE(inputEvents.posted().empty());
  EXPECT_EQ(channel->heldKeys, (std::set<std::uint16_t>{56}));
  EXPECT_EQ(channel->heldButtons, (std::set<int>{0}));
  inputEvents.failEventCreation = false;
}

// On a system that scrolls only by whole notches, each channel turns its own
// wheel values into notches, carrying what is left in the same direction.
TEST_F(InputInjection, WheelOnANotchSystemPostsWholeNotchesPerChannel) {
  inputEvents.wheelNotchPixels = 100;
  struct WheelCase {
    const char* what;
    std::vector<Packet> commands;  // all wheel commands except a release marker
    std::vector<std::int32_t> notches;  // Line events posted, platform sign
  };
  const Packet release{{"type", "release"}};
  const std::vector<WheelCase> table{
      {"one notch each way", {wheelCommand(100), wheelCommand(-100)}, {-1, 1}},
      {"a large value is many notches", {wheelCommand(1200), wheelCommand(-250)}, {-12, 2}},
      {"small values add up", {wheelCommand(40), wheelCommand(40), wheelCommand(40)}, {-1}},
      {"99 then -100 still scrolls back", {wheelCommand(99), wheelCommand(-100)}, {1}},
      {"a turn drops the rest", {wheelCommand(150), wheelCommand(-60), wheelCommand(-60)}, {-1, 1}},
      {"the rest keeps its direction", {wheelCommand(-150), wheelCommand(-50)}, {1, 1}},
      {"release drops the rest", {wheelCommand(60), release, wheelCommand(60)}, {}},
      {"modifiers stay off the wheel", {keyCommand("ControlLeft", "down"), wheelCommand(100)}, {-1}},
  };
  for (const WheelCase& c : table) {
    SCOPED_TRACE(c.what);
    auto ch = newChannel();
    startStreaming(*ch);
    inputEvents.clearRecords();
    for (const Packet& command : c.commands) {
      if (command == release) {
        ch->releaseInput();
      } else {
        ch->input(command);
      }
    }
    std::vector<std::int32_t> notches;
    for (const InputEvent& e : inputEvents.posted()) {
      if (e.type != EventType::ScrollWheel) continue;
      EXPECT_EQ(e.units, platform::ScrollUnits::Line);
      EXPECT_EQ(e.flags, 0u);
      EXPECT_EQ(e.userData, remoteEventTag);
      notches.push_back(e.wheel);
    }
    EXPECT_EQ(notches, c.notches);
    ch->stop();
    run();
  }
}

TEST_F(InputInjection, WheelRemaindersOfChannelsAreTheirOwn) {
  inputEvents.wheelNotchPixels = 100;
  startStreaming();
  auto other = newChannel();
  startStreaming(*other);
  inputEvents.clearRecords();
  channel->input(wheelCommand(60));
  other->input(wheelCommand(60));  // would complete a notch if shared
  EXPECT_TRUE(inputEvents.posted().empty());
  channel->input(wheelCommand(40));
  ASSERT_EQ(inputEvents.posted().size(), 1u);
  EXPECT_EQ(inputEvents.posted()[0].wheel, -1);
  EXPECT_EQ(other->wheelNotches.remainder, -60);
}

}  // namespace
}  // namespace corvane::testing
