// The tray menu as a plain list: what it holds while idle and while a meeting is captured.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillet {

// The menu holds both the tray's own items and those a dock menu would hold elsewhere.
enum class StatusMenuAction { showQuillet, today, toggleCapture, quit };

struct StatusMenuEntry {
  std::string title;                       // empty for a separator
  std::optional<StatusMenuAction> action;  // none for a separator
  bool enabled = true;

  friend bool operator==(const StatusMenuEntry&, const StatusMenuEntry&) = default;
};

// "Show Quillet", a separator, "Today", "Capture Meeting…" (or "Stop Capture" while
// capturing), a separator and "Quit Quillet". "Show Quillet" is also the middle-click item.
// The capture toggle only works through a page: it is disabled unless `pageReady` (the
// primary window's page is connected, so it can take the command).
std::vector<StatusMenuEntry> statusMenuEntries(bool capturing, bool pageReady);
inline constexpr size_t kStatusMenuMiddleClickEntry = 0;

// The page command that starts or stops a capture from outside the page.
const char* captureToggleCommand(bool capturing);

}  // namespace quillet
