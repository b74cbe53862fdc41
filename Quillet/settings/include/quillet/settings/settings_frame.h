// Where the settings window opens: its frame is kept in the preferences under
// "QuilletSettings" (in the main window's "x y width height" form, main_window_controller.h)
// and put back when it still lies on a monitor.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "quillet/platform/window.h"

namespace quillet {

inline constexpr const char* kSettingsFrameKey = "QuilletSettings";
inline constexpr int kSettingsWidth = 620;
inline constexpr int kSettingsHeight = 460;

// The saved frame, at least 620 × 460, when it has a position and at least a 40 × 40 corner
// of it lies on one of `monitors`; none otherwise (the window opens centred at 620 × 460).
std::optional<platform::WindowFrame> restoredFrame(std::optional<std::string_view> saved,
                                                    const std::vector<platform::ScreenRect>& monitors);

// The saved size alone, at least 620 × 460, for window systems that place windows themselves
// (a frame saved there has no position); none when nothing readable is saved.
std::optional<platform::WindowFrame> restoredSize(std::optional<std::string_view> saved);

}  // namespace quillet
