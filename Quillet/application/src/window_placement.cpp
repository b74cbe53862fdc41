/*
 * Decides whether a window should move to the pointer's screen area, and to which frame. The
 * overlap is measured first: a window with at least 60 % of its surface there gets no new frame,
 * nor does an unusable input.
 */
#include "quillet/application/window_placement.h"

#include <algorithm>

namespace quillet {

Overlap overlap(const platform::ScreenRect& a, const platform::ScreenRect& b) {
  // The edges are summed in 64 bits, as an x near the top of int plus a width would overflow int.
  const auto right = [](const platform::ScreenRect& r) { return static_cast<long long>(r.x) + r.width; };
  const auto bottom = [](const platform::ScreenRect& r) { return static_cast<long long>(r.y) + r.height; };
  return Overlap{std::min(right(a), right(b)) - std::max<long long>(a.x, b.x),
                 std::min(bottom(a), bottom(b)) - std::max<long long>(a.y, b.y)};
}

std::optional<platform::WindowFrame> placedOnPointerScreen(const platform::WindowFrame& frame,
                                                              const std::optional<platform::ScreenRect>& pointerArea) {
  if (!pointerArea || !frame.position || frame.width <= 0 || frame.height <= 0) return std::nullopt;
  const auto& area = *pointerArea;
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  const Overlap on = overlap({frame.position->x, frame.position->y, frame.width, frame.height}, area);
  // Each extent is tested by itself: a window apart on both axes has two negative ones, whose
  // product would be positive.
  if (on.across > 0 && on.down > 0) {
    const double shared = static_cast<double>(on.across) * static_cast<double>(on.down);
    const double whole = static_cast<double>(frame.width) * static_cast<double>(frame.height);
    if (shared >= 0.6 * whole) return std::nullopt;
  }
  platform::WindowFrame placed;
  placed.width = std::min(area.width, frame.width);
  placed.height = std::min(area.height, frame.height);
  // An x of 1920 + (1280 - 800) / 2 gives 2160.
  placed.position = platform::WindowFrame::Position{area.x + (area.width - placed.width) / 2,
                                                    area.y + (area.height - placed.height) / 2};
  return placed;
}

}  // namespace quillet
