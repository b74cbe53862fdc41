// Where a window that is shown again goes: onto the monitor under the mouse pointer.
#pragma once

#include <optional>

#include "quillet/platform/window.h"

namespace quillet {

// The frame that brings `frame` onto `pointerArea` (the work area of the monitor under the
// pointer): none, leaving the window where it is, when the pointer's monitor is unknown, the
// window's position is unknown, or at least 60 % of the window already lies on that work
// area. Otherwise the window keeps its size, cut to the work area, centred on it.
std::optional<platform::WindowFrame> placed_on_pointer_screen(const platform::WindowFrame& frame,
                                                              const std::optional<platform::ScreenRect>& pointerArea);

}  // namespace quillet
