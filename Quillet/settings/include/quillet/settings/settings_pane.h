// What both settings panes share: the alert convention and the texts of the layout.
#pragma once

#include <functional>

#include "quillet/platform/alerts.h"

namespace quillet {

// Where a pane's alerts go: modal on the settings window when it is shown and has no modal
// dialog yet, else in front of the application (null parent).
struct PaneAlerts {
  platform::Alerts* alerts = nullptr;
  std::function<void*()> parent;  // the settings window when an alert may attach to it

  // Shows `alert`; `answer` (when given) gets whether the first button ended it.
  void show(const platform::Alert& alert, std::function<void(bool yes)> answer = {}) const;
};

}  // namespace quillet
