#include "quillet/application/activation_policy.h"

#include "quillet/application/app_controller.h"

namespace quillet {

ActivationPolicy activation_policy(bool web_window_visible, bool settings_visible, bool keep_in_menu_bar,
                                   bool show_status_item) {
  if (web_window_visible || settings_visible) return ActivationPolicy::regular;
  return keep_in_menu_bar && show_status_item ? ActivationPolicy::accessory : ActivationPolicy::regular;
}

namespace {
// Any web window on screen (the controllers the pointers lead to are not the caller's state).
bool any_visible(MainWindowController* primary, const std::vector<std::unique_ptr<MainWindowController>>& extra) {
  bool visible = primary && primary->window().isVisible();
  for (const auto& w : extra) visible = visible || w->window().isVisible();
  return visible;
}
}  // namespace

ActivationPolicy AppController::activation_policy() const {
  return any_visible(primary_.get(), extra_) ? ActivationPolicy::regular : activation_policy_;
}

void AppController::update_activation_policy() {
  const bool visible = any_visible(primary_.get(), extra_);
  const bool settings = s_.settings_visible && s_.settings_visible();
  const auto& d = s_.prefs.d();
  activation_policy_ = quillet::activation_policy(visible, settings, d.boolValue(pref::keepInMenuBar).value_or(true),
                                         d.boolValue(pref::showStatusItem).value_or(true));
}

}  // namespace quillet
