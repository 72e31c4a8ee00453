#pragma once
// Cursor and window-focus reports: where the pointer is and which window has
// the focus on the streamed display, as fractions of that display, and
// whether the stream draws the cursor. The channel's methods live in
// cursor.cpp; these are the decisions they make, free of any service.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/protocol.hpp"
#include "platform/desktop.hpp"
#include "platform/screen_capture.hpp"

namespace corvane {

// In "movement" mode the cursor disappears once it has been still this long.
inline constexpr std::uint64_t kCursorStillHideNanoseconds = 1'500'000'000;
// After a failed visibility update no new one is tried for this long.
inline constexpr std::uint64_t kCursorRetryNanoseconds = 5'000'000'000;
inline constexpr const char* kCursorUpdateWarning = "Could not update cursor visibility.";

// Whether the stream should draw the cursor: "show" always, "movement" while
// it moved less than 1.5 s ago, "hide" and anything unknown never.
bool cursorWanted(std::string_view mode, std::uint64_t now, std::uint64_t movedAt);

// The common part of two rectangles, each taken with its width and height
// made non-negative first; none when they do not meet or a value is not a
// number. Rectangles that only touch give a part of zero width or height.
std::optional<platform::Rect> rectIntersection(const platform::Rect& a, const platform::Rect& b);

// The "windowFocus" packet for `display`: the first window of the list (front
// to back) that belongs to process `frontmost`, sits on layer 0 and has
// readable bounds decides; its visible part on the display, as fractions of
// the display. None when no window decides, or the deciding one does not
// show on the display, or the display has no area.
std::optional<Packet> windowFocusReport(const platform::Rect& display, std::int64_t frontmost,
                                        const std::vector<platform::WindowListEntry>& windows);

// The "cursor" packet for a pointer at `pointer`: its offset from the
// display's top left divided by the display's full width and height. None
// when the pointer is off the display or the display has no area.
std::optional<Packet> cursorReport(const platform::Rect& display, const platform::Point& pointer);

}  // namespace corvane
