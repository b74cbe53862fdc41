// Installation and start at login, as the launch sequence runs them.
#pragma once

#include <string>
#include <vector>

#include "quillet/base/log_function.h"
#include "quillet/base/preferences.h"
#include "quillet/platform/clock.h"
#include "quillet/platform/login_item.h"

namespace quillet {

// Always false: nothing installs itself on Linux (no disk image, no Applications folder), so
// launching always goes on from where it is, "--no-install" or not.
bool installIfNeeded();

// The first time an installed copy runs (`installed`: see platform::InstallLayout) and only
// then ("addedLoginItem", set before trying, so a failure is not retried at later launches):
// makes the application start at login unless it already does, and logs
// "Start at login: on (1)" or why it could not. A run from a build tree or a temporary folder
// changes nothing, so the installed copy still adds its own entry later.
void addLoginItemOnce(Preferences& prefs, platform::LoginItem& loginItem, bool installed,
                      const LogLineFunction& log);

// Whether this launch was started at login: the login entry's argument is among `arguments`
// (the process's), or the machine has been up (`uptime`, suspended time included) for less
// than 180 s and the login item is enabled.
bool launchedAtLogin(const std::vector<std::string>& arguments, platform::Duration uptime,
                     const platform::LoginItem& loginItem);

}  // namespace quillet
