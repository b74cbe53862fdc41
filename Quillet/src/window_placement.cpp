/*
 * Decides whether a window should move to the pointer's screen: it returns nothing when enough of
 * the window is there already or the input is unusable, otherwise a frame centred in that area and
 * shrunk to fit.
 */
#include "quillet/window_placement.h"

#include <algorithm>

namespace quillet {

std::optional<platform::WindowFrame> placed_on_pointer_screen(const platform::WindowFrame& frame,
                                                              const std::optional<platform::ScreenRect>& pointerArea) {
  if (!pointerArea || !frame.position || frame.width <= 0 || frame.height <= 0) return std::nullopt;
  const auto& area = *pointerArea;
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  const long long left = std::max(frame.position->x, area.x);
  const long long top = std::max(frame.position->y, area.y);
  const long long right = std::min(static_cast<long long>(frame.position->x) + frame.width,
                                   static_cast<long long>(area.x) + area.width);
  const long long bottom = std::min(static_cast<long long>(frame.position->y) + frame.height,
                                    static_cast<long long>(area.y) + area.height);
  // Both sides must be positive: two negative differences would multiply into a false overlap.
  if (right > left && bottom > top) {
    const double overlap = static_cast<double>(right - left) * static_cast<double>(bottom - top);
    const double whole = static_cast<double>(frame.width) * static_cast<double>(frame.height);
    // A 1000 x 500 frame with 700 columns inside has 350000 of the 300000 needed and stays; with
    // 500 columns it moves.
    if (overlap >= 0.6 * whole) return std::nullopt;
  }
  platform::WindowFrame placed;
  placed.width = std::min(area.width, frame.width);
  placed.height = std::min(area.height, frame.height);
  // For an 800-wide frame in a 1920-wide area at x 1920: 1920 + 1120 / 2 = 2480.
  placed.position = platform::WindowFrame::Position{area.x + (area.width - placed.width) / 2,
                                                    area.y + (area.height - placed.height) / 2};
  return placed;
}

}  // namespace quillet
