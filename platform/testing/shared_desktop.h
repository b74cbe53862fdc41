// The X display and session bus of a whole test process: started on first use, stopped when
// the process exits. GTK stays bound to the first display it opens and GLib to the first
// session bus, so the desktop tests of one process share these.
#pragma once

#include <string>

namespace quillet::platform::testing {

// Starts them (once) and points DISPLAY and DBUS_SESSION_BUS_ADDRESS at them. False, with the
// reason in `error`, when they cannot start.
bool useSharedDesktop(std::string* error = nullptr);
// The same, then opens GTK on that display.
bool useSharedDesktopWithGtk(std::string* error = nullptr);

}  // namespace quillet::platform::testing
