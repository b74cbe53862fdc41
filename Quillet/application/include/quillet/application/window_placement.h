// Where a window that is shown again goes: onto the monitor under the mouse pointer.
#pragma once

#include <optional>

#include "quillet/platform/window.h"

namespace quillet {

// How far two rectangles overlap across and down; a side at or below 0 means they do not.
// Worked out in 64 bits, so that no position and size of the window system overflows.
struct Overlap {
  long long across = 0, down = 0;
};
Overlap overlap(const platform::ScreenRect& a, const platform::ScreenRect& b);

// The frame that brings `frame` onto `pointerArea` (the work area of the monitor under the
// pointer): none, leaving the window where it is, when the pointer's monitor is unknown, the
// window's position is unknown, or at least 60 % of the window already lies on that work
// area. Otherwise the window keeps its size, cut to the work area, centred on it.
std::optional<platform::WindowFrame> placedOnPointerScreen(const platform::WindowFrame& frame,
                                                              const std::optional<platform::ScreenRect>& pointerArea);

}  // namespace quillet
