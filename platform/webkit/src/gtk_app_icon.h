// The application's icon as setApplicationIcon found it, for the about window's logo.
#pragma once

#include <gtk/gtk.h>

namespace quillet::platform {

// Shows the application's icon as `about`'s logo; leaves GTK's choice when there is none.
void setAboutLogo(GtkAboutDialog* about);

}  // namespace quillet::platform
