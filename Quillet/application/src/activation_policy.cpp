/*
 * Chooses between a regular application and an accessory one from what is on the screen and two
 * settings that count as on when unset.
 */
#include "quillet/application/activation_policy.h"

#include "quillet/application/app_controller.h"

namespace quillet {

ActivationPolicy activationPolicy(bool web_window_visible, bool settings_visible, bool keep_in_menu_bar,
                                   bool show_status_item) {
  if (web_window_visible || settings_visible) return ActivationPolicy::regular;
  // Accessory needs both settings: without a tray item nothing in the panel would stand in for the
  // hidden windows.
  return keep_in_menu_bar && show_status_item ? ActivationPolicy::accessory : ActivationPolicy::regular;
}

namespace {
// Any web window on screen (the controllers the pointers lead to are not the caller's state).
bool anyVisible(MainWindowController* primary, const std::vector<std::unique_ptr<MainWindowController>>& extra) {
  bool visible = primary && primary->window().isVisible();
  for (const auto& w : extra) visible = visible || w->window().isVisible();
  return visible;
}
}  // namespace

// Looks at the web windows afresh, so one shown since the last update counts at once; otherwise
// the stored policy stands.
ActivationPolicy AppController::activationPolicy() const {
  return anyVisible(primary_.get(), extra_) ? ActivationPolicy::regular : activationPolicy_;
}

void AppController::updateActivationPolicy() {
  const bool visible = anyVisible(primary_.get(), extra_);
  const bool settings = s_.settingsVisible && s_.settingsVisible();
  const auto& d = s_.prefs.d();
  activationPolicy_ = quillet::activationPolicy(visible, settings, d.boolValue(pref::keepInMenuBar).value_or(true),
                                         d.boolValue(pref::showStatusItem).value_or(true));
}

}  // namespace quillet
