/*
 * Turns saved frame text back into a settings window frame, or just its size, giving nullopt when
 * the text is unreadable or the position can't be used.
 */
#include "quillet/settings/settings_frame.h"

#include <algorithm>

#include "quillet/application/window_placement.h"
#include "quillet/window/main_window_controller.h"

namespace quillet {

std::optional<platform::WindowFrame> restoredFrame(std::optional<std::string_view> saved,
                                                    const std::vector<platform::ScreenRect>& monitors) {
  if (!saved) return std::nullopt;
  auto frame = frameFromText(*saved);
  if (!frame || !frame->position) return std::nullopt;
  // Raised to the minimum before the monitor check, so visibility is judged on the size that will
  // be returned.
  frame->width = std::max(frame->width, kSettingsWidth);
  frame->height = std::max(frame->height, kSettingsHeight);
  constexpr long kVisible = 40;
  const platform::ScreenRect rect{frame->position->x, frame->position->y, frame->width, frame->height};
  for (const auto& m : monitors) {
    const Overlap on = overlap(rect, m);
    // At least 40 units must show both across and down on one monitor; parts on different monitors
    // aren't added together.
    if (on.across >= kVisible && on.down >= kVisible) return frame;
  }
  return std::nullopt;
}

std::optional<platform::WindowFrame> restoredSize(std::optional<std::string_view> saved) {
  if (!saved) return std::nullopt;
  auto frame = frameFromText(*saved);
  if (!frame) return std::nullopt;
  return platform::WindowFrame{std::nullopt, std::max(frame->width, kSettingsWidth),
                               std::max(frame->height, kSettingsHeight)};
}

}  // namespace quillet
