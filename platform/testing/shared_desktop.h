// The X display and session bus of a whole test process (XvfbDisplay::shared() and
// SessionBus::shared()), for tests that need no keyring or notification server.
#pragma once

#include <string>

namespace quillet::platform::testing {

// Starts them (once) and points DISPLAY and DBUS_SESSION_BUS_ADDRESS at them. False, with the
// reason in `error`, when they cannot start.
bool useSharedDesktop(std::string* error = nullptr);
// The same, then opens GTK on that display.
bool useSharedDesktopWithGtk(std::string* error = nullptr);

}  // namespace quillet::platform::testing
