// Whether the application counts as a regular one (a dock icon and a menu bar) or as a tray
// application only. Linux desktops have no such switch: the policy is worked out and kept,
// and changes nothing on screen.
#pragma once

namespace quillet {

enum class ActivationPolicy { regular, accessory };

// Regular while a web window or the settings window is visible; otherwise a tray application
// when both "keepInMenuBar" and "showStatusItem" are on, else regular.
ActivationPolicy activationPolicy(bool web_window_visible, bool settings_visible, bool keep_in_menu_bar,
                                   bool show_status_item);

}  // namespace quillet
