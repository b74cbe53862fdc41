/*
 * Brings up the display first, then the session bus, and opens GTK only when both are there; the
 * first step that fails ends the sequence with false.
 */
#include "testing/shared_desktop.h"

#include <gtk/gtk.h>
#include <stdlib.h>

#include "testing/desktop_session.h"

namespace quillet::platform::testing {

bool useSharedDesktop(std::string* error) {
  ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus: the test bus activates nothing
  return XvfbDisplay::shared(error) != nullptr && SessionBus::shared(error) != nullptr;
}

bool useSharedDesktopWithGtk(std::string* error) {
  if (!useSharedDesktop(error)) return false;
  if (gtk_init_check(nullptr, nullptr)) return true;
  if (error) *error = "GTK could not open the test display";
  return false;
}

}  // namespace quillet::platform::testing
