#pragma once
// The black privacy overlay shown on each local screen.

#include "platform/desktop.hpp"

namespace corvane {

// Names the hot-key that ends it; U+00B7 between spaces.
inline constexpr const char* kOverlayLabelText = "Corvane \u00B7 Ctrl/Cmd + Shift + Esc";

// Borderless, black, above everything (screen-saver level), on every space and
// beside full-screen windows, transparent to the mouse so clicks reach the
// windows below; the label is a 50-point white band across the full width
// whose lower edge is the vertical middle of the screen.
platform::OverlayWindowRequest overlayWindowFor(const platform::Screen& screen);

}  // namespace corvane
