/*
 * Turns the saved text of a window frame back into a usable one, never smaller than the settings
 * minimum: restored_frame() also needs a position that is still visible on a monitor, while
 * restored_size() leaves the position out.
 */
#include "quillet/settings_frame.h"

#include <algorithm>

#include "quillet/main_window_controller.h"

namespace quillet {

std::optional<platform::WindowFrame> restored_frame(std::optional<std::string_view> saved,
                                                    const std::vector<ScreenArea>& monitors) {
  if (!saved) return std::nullopt;
  auto frame = frame_from_text(*saved);
  if (!frame || !frame->position) return std::nullopt;
  // Raised before the monitor test, so that the test measures the frame as it will be returned.
  frame->width = std::max(frame->width, kSettingsWidth);
  frame->height = std::max(frame->height, kSettingsHeight);
  constexpr long kVisible = 40;
  const long x = frame->position->x, y = frame->position->y;
  for (const auto& m : monitors) {
    // A frame at x 1900 on a 1920-wide monitor at 0 gives 20, under kVisible; a negative result
    // means no overlap.
    const long across = std::min<long>(x + frame->width, long{m.x} + m.width) - std::max<long>(x, m.x);
    const long down = std::min<long>(y + frame->height, long{m.y} + m.height) - std::max<long>(y, m.y);
    if (across >= kVisible && down >= kVisible) return frame;
  }
  return std::nullopt;
}

std::optional<platform::WindowFrame> restored_size(std::optional<std::string_view> saved) {
  if (!saved) return std::nullopt;
  auto frame = frame_from_text(*saved);
  if (!frame) return std::nullopt;
  return platform::WindowFrame{std::nullopt, std::max(frame->width, kSettingsWidth),
                               std::max(frame->height, kSettingsHeight)};
}

}  // namespace quillet
