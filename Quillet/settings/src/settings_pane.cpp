/*
 * Shows a pane's question and reports button 0 as yes; without alerts, no answer comes.
 */
#include "quillet/settings/settings_pane.h"

namespace quillet {

void PaneAlerts::show(const platform::Alert& alert, std::function<void(bool yes)> answer) const {
  if (!alerts) return;
  alerts->show(alert, parent ? parent() : nullptr, [answer = std::move(answer)](size_t button) {
    if (answer) answer(button == 0);
  });
}

}  // namespace quillet
