#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <span>
#include <string>

#include "agent/input/key_table.hpp"

namespace corvane {
namespace {

std::optional<std::uint16_t> lookUp(std::string_view name) {
  const KeyTable& keys = keyNameTable();
  auto it = keys.find(name);
  return it == keys.end() ? std::nullopt : std::optional(it->second);
}

TEST(KeyTable, HoldsNinetyNineDistinctNamesAndCodes) {
  std::set<std::uint16_t> codes;
  for (const auto& [name, code] : keyNameTable()) codes.insert(code);
  EXPECT_EQ(keyNameTable().size(), 99u);
  EXPECT_EQ(codes.size(), 99u);
  EXPECT_FALSE(codes.contains(10));
  EXPECT_LE(*codes.rbegin(), 126);
}

TEST(KeyTable, HasEveryGroupInFull) {
  int letters = 0, digits = 0, numpad = 0, function = 0;
  for (const auto& [name, code] : keyNameTable()) {
    std::string_view n = name;
    letters += n.starts_with("Key") && n.size() == 4;
    digits += n.starts_with("Digit");
    numpad += n.starts_with("Numpad");
    function += n.size() >= 2 && n[0] == 'F' && n[1] >= '1' && n[1] <= '9';
  }
  EXPECT_EQ(letters, 26);
  EXPECT_EQ(digits, 10);
  EXPECT_EQ(numpad, 16);
  EXPECT_EQ(function, 12);

  const char* editing[] = {"Enter", "Tab", "Space", "Backspace", "Escape"};
  const char* modifiers[] = {"MetaLeft", "MetaRight", "ShiftLeft", "ShiftRight",
                             "AltLeft",  "AltRight",  "ControlLeft", "ControlRight"};
  const char* navigation[] = {"Home", "PageUp", "Delete", "End", "PageDown",
                              "ArrowLeft", "ArrowRight", "ArrowDown", "ArrowUp"};
  const char* punctuation[] = {"Backquote", "Minus", "Equal", "BracketLeft", "BracketRight", "Backslash",
                               "Semicolon", "Quote", "Comma", "Period", "Slash"};
  int others = 0;
  for (auto group : {std::span<const char*>(editing), std::span<const char*>(modifiers),
                      std::span<const char*>(navigation), std::span<const char*>(punctuation)}) {
    for (const char* name : group) {
      EXPECT_TRUE(lookUp(name)) << name;
      ++others;
    }
  }
  EXPECT_TRUE(lookUp("CapsLock"));
  EXPECT_TRUE(lookUp("Insert"));
  EXPECT_EQ(letters + digits + numpad + function + others + 2, 99);
}

TEST(KeyTable, GivesTheKnownCodes) {
  struct Case {
    const char* name;
    std::uint16_t code;
  };
  for (auto [name, code] : {Case{"KeyA", 0}, Case{"Escape", 53}, Case{"Insert", 114}, Case{"NumpadEnter", 76},
                            Case{"F3", 99}, Case{"KeyB", 11}, Case{"ShiftLeft", 56}, Case{"ControlRight", 62},
                            Case{"MetaRight", 54}, Case{"CapsLock", 57}, Case{"ArrowUp", 126}, Case{"Equal", 24}}) {
    EXPECT_EQ(lookUp(name), code) << name;
  }
}

TEST(KeyTable, KnowsNoOtherNames) {
  for (const char* name : {"", "keya", "KEYA", "escape", "ESCAPE", " KeyA", "KeyA ", "IntlBackslash", "F13", "F20",
                           "NumpadEqual", "NumLock", "ContextMenu", "Fn", "Key", "Digit"}) {
    EXPECT_FALSE(lookUp(name)) << '"' << name << '"';
  }
}

}  // namespace
}  // namespace corvane
