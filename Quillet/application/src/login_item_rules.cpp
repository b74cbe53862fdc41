/*
 * Adds the login item once for an installed copy and tells whether a run was started by the login.
 */
#include "quillet/application/login_item_rules.h"

#include <algorithm>
#include <chrono>

namespace quillet {

bool installIfNeeded() { return false; }

void addLoginItemOnce(Preferences& prefs, platform::LoginItem& loginItem, bool installed,
                      const LogLineFunction& log) {
  if (prefs.d().boolValue(pref::addedLoginItem).value_or(false)) return;
  // Returning before the setting is written leaves the one attempt to an installed copy.
  if (!installed) return;
  // Saved before registering, so a failed registration is not tried again at the next launch. A
  // failed save is logged and the registration still goes ahead.
  platform::Status saved = prefs.d().set(pref::addedLoginItem, true);
  if (!saved.ok()) log("Start at login: couldn't save the setting: " + saved.message());
  if (loginItem.status() != platform::LoginItemStatus::enabled) {
    platform::Status added = loginItem.registerItem();
    if (!added.ok()) {
      log("Start at login: couldn't add the login item: " + added.message());
      return;
    }
  }
  log("Start at login: on (" + std::to_string(static_cast<int>(loginItem.status())) + ")");
}

bool launchedAtLogin(const std::vector<std::string>& arguments, platform::Duration uptime,
                     const platform::LoginItem& loginItem) {
  if (std::find(arguments.begin(), arguments.end(), platform::kLoginItemArgument) != arguments.end()) return true;
  // Without the argument, an early start is the only hint: 120 s after boot counts, exactly 180 s
  // does not.
  return uptime < std::chrono::seconds(180) && loginItem.status() == platform::LoginItemStatus::enabled;
}

}  // namespace quillet
