/*
 * Reports whether a visible modal window is transient for the given one, by scanning GTK's
 * toplevels; the list is freed afterwards, the windows stay GTK's.
 */
#include "quillet/platform/modal_dialogs.h"

#include <gtk/gtk.h>

namespace quillet::platform {

bool showsModalDialog(void* window) {
  if (!window) return false;
  bool found = false;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* other = GTK_WINDOW(l->data);
    if (other != window && gtk_window_get_transient_for(other) == window && gtk_window_get_modal(other) &&
        gtk_widget_get_visible(GTK_WIDGET(other))) {
      found = true;
    }
  }
  g_list_free(all);
  return found;
}

}  // namespace quillet::platform
