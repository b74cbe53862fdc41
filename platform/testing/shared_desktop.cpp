#include "testing/shared_desktop.h"

#include <gtk/gtk.h>
#include <stdlib.h>

#include "testing/desktop_session.h"

namespace quillet::platform::testing {

bool useSharedDesktop(std::string* error) {
  static DesktopSession session;  // stopped, by process id, when the process exits
  static const bool started = [] {
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus: the test bus activates nothing
    return session.display() != nullptr && session.bus() != nullptr;
  }();
  if (!started && error) *error = session.error();
  return started;
}

bool useSharedDesktopWithGtk(std::string* error) {
  if (!useSharedDesktop(error)) return false;
  if (gtk_init_check(nullptr, nullptr)) return true;
  if (error) *error = "GTK could not open the test display";
  return false;
}

}  // namespace quillet::platform::testing
