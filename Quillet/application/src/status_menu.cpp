/*
 * Gives the tray menu as data: entries without an action are separators, and only the capture
 * entry varies, its label with the capture and its enabled flag with the page.
 */
#include "quillet/application/status_menu.h"

namespace quillet {

std::vector<StatusMenuEntry> statusMenuEntries(bool capturing, bool pageReady) {
  return {
      {"Show Quillet", StatusMenuAction::showQuillet},
      {{}, std::nullopt},
      {"Today", StatusMenuAction::today},
      {capturing ? "Stop Capture" : "Capture Meeting\u2026", StatusMenuAction::toggleCapture, pageReady},
      {{}, std::nullopt},
      {"Quit Quillet", StatusMenuAction::quit},
  };
}

const char* captureToggleCommand(bool capturing) { return capturing ? "meeting.stop" : "meeting.capture"; }

}  // namespace quillet
