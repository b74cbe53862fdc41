/*
 * Registers the global shortcut that shows the application, from the stored preference or a
 * default. A text that does not parse removes the current registration and returns false without
 * logging.
 */
#include "quillet/application/show_shortcut.h"

namespace quillet {

// The values are positional: key, command, option, control, shift. Swapping two of the flags would
// still compile.
platform::HotKeyCombination hotKeyCombination(const Shortcut& shortcut) {
  const Shortcut::Modifiers m = shortcut.modifiers();
  return {shortcut.key(), m.contains(Shortcut::Modifiers::command), m.contains(Shortcut::Modifiers::option),
          m.contains(Shortcut::Modifiers::control), m.contains(Shortcut::Modifiers::shift)};
}

bool registerShowShortcut(const Preferences& prefs, platform::GlobalHotKey& hotKey,
                          platform::GlobalHotKey::Handler handler, const LogLineFunction& log) {
  const std::string text = prefs.d().stringValue(pref::showAppShortcut).value_or("cmd+shift+space");
  std::optional<Shortcut> shortcut = Shortcut::parse(text);
  if (!shortcut) {
    hotKey.unregister();
    return false;
  }
  platform::Status status = hotKey.registerCombination(hotKeyCombination(*shortcut), std::move(handler));
  if (!status.ok()) {
    // Two lines: the first names the shortcut by its label, the second gives the reason from the
    // status.
    log("Show Quillet shortcut " + shortcut->label() + " is not available");
    log("Show Quillet shortcut: " + status.message());
  }
  return status.ok();
}

}  // namespace quillet
