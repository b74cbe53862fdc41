// The global shortcut that shows or hides the main window, from the "showAppShortcut" setting.
#pragma once

#include "quillet/base/log_function.h"
#include "quillet/base/preferences.h"
#include "quillet/platform/global_hot_key.h"
#include "quillet/shortcut.h"

namespace quillet {

// The keyboard combination of a shortcut: command, option, control and shift as they are.
platform::HotKeyCombination hotKeyCombination(const Shortcut& shortcut);

// Registers the setting's shortcut ("cmd+shift+space" when unset) with `hotKey` and answers
// whether it is active. A text that does not parse only unregisters (nothing logged); a
// shortcut that cannot be registered logs "Show Quillet shortcut <shortcut> is not available"
// and a second line saying why. `handler` runs in a later turn of the main loop with the
// press's event time. The caller refreshes the tray item afterwards.
bool registerShowShortcut(const Preferences& prefs, platform::GlobalHotKey& hotKey,
                          platform::GlobalHotKey::Handler handler, const LogLineFunction& log);

}  // namespace quillet
