// The dock badge as the launcher-entry count that Linux docks and task bars show.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "quillet/platform/dock_badge.h"

namespace quillet::platform {

// Emits com.canonical.Unity.LauncherEntry "Update" signals on the session bus for the
// launcher entry `appUri`:
//   - a decimal number (at most 18 digits): "count" (int64) and "count-visible" true;
//   - no text: "count-visible" false, which hides the badge;
//   - any other text (such as "●"): "count-visible" true without a count. The protocol carries
//     numbers only, so a dock shows such a badge only where it draws one without a number;
//     the others keep showing the last count they were sent.
// Connects to the bus without waiting on the calling thread; a badge set before the
// connection is up is sent once it is. Without a session bus nothing is shown. Main thread.
class LauncherEntryBadge final : public DockBadge {
 public:
  // The installed desktop entry (kDesktopEntryName in install_layout.h).
  static constexpr const char* kAppUri = "application://com.quillet.desktop.desktop";
  static constexpr const char* kObjectPath = "/com/quillet/desktop/LauncherEntry";

  explicit LauncherEntryBadge(std::string appUri = kAppUri);
  ~LauncherEntryBadge() override;
  LauncherEntryBadge(const LauncherEntryBadge&) = delete;
  LauncherEntryBadge& operator=(const LauncherEntryBadge&) = delete;

  void setBadge(const std::optional<std::string>& text) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillet::platform
