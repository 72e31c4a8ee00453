#include "agent/input/key_table.hpp"

#include <array>
#include <utility>

namespace corvane {
namespace {

// Codes are the key positions of Mac keyboards. "Insert" sits where the Help
// key of those keyboards is. Code 10 (the ISO section key) is deliberately
// absent: no host name maps to it.
constexpr std::array<std::pair<const char*, std::uint16_t>, 99> kEntries{{
    {"KeyA", 0},         {"KeyS", 1},          {"KeyD", 2},           {"KeyF", 3},
    {"KeyH", 4},         {"KeyG", 5},          {"KeyZ", 6},           {"KeyX", 7},
    {"KeyC", 8},         {"KeyV", 9},          {"KeyB", 11},          {"KeyQ", 12},
    {"KeyW", 13},        {"KeyE", 14},         {"KeyR", 15},          {"KeyY", 16},
    {"KeyT", 17},        {"Digit1", 18},       {"Digit2", 19},        {"Digit3", 20},
    {"Digit4", 21},      {"Digit6", 22},       {"Digit5", 23},        {"Digit9", 25},
    {"Digit7", 26},      {"Digit8", 28},       {"Digit0", 29},        {"KeyO", 31},
    {"KeyU", 32},        {"KeyI", 34},         {"KeyP", 35},          {"Enter", 36},
    {"KeyL", 37},        {"KeyJ", 38},         {"KeyK", 40},          {"KeyN", 45},
    {"KeyM", 46},        {"Tab", 48},          {"Space", 49},         {"Backspace", 51},
    {"Escape", 53},      {"MetaRight", 54},    {"MetaLeft", 55},      {"ShiftLeft", 56},
    {"AltLeft", 58},     {"ControlLeft", 59},  {"ShiftRight", 60},    {"AltRight", 61},
    {"ControlRight", 62}, {"Home", 115},       {"PageUp", 116},       {"Delete", 117},
    {"End", 119},        {"PageDown", 121},    {"ArrowLeft", 123},    {"ArrowRight", 124},
    {"ArrowDown", 125},  {"ArrowUp", 126},     {"Backquote", 50},     {"Minus", 27},
    {"Equal", 24},       {"BracketLeft", 33},  {"BracketRight", 30},  {"Backslash", 42},
    {"Semicolon", 41},   {"Quote", 39},        {"Comma", 43},         {"Period", 47},
    {"Slash", 44},       {"CapsLock", 57},     {"F1", 122},           {"F2", 120},
    {"F3", 99},          {"F4", 118},          {"F5", 96},            {"F6", 97},
    {"F7", 98},          {"F8", 100},          {"F9", 101},           {"F10", 109},
    {"F11", 103},        {"F12", 111},         {"Insert", 114},       {"Numpad0", 82},
    {"Numpad1", 83},     {"Numpad2", 84},      {"Numpad3", 85},       {"Numpad4", 86},
    {"Numpad5", 87},     {"Numpad6", 88},      {"Numpad7", 89},       {"Numpad8", 91},
    {"Numpad9", 92},     {"NumpadAdd", 69},    {"NumpadSubtract", 78}, {"NumpadMultiply", 67},
    {"NumpadDivide", 75}, {"NumpadDecimal", 65}, {"NumpadEnter", 76},
}};

}  // namespace

const KeyTable& keyNameTable() {
  static const KeyTable table(kEntries.begin(), kEntries.end());
  return table;
}

}  // namespace corvane
