#include "window_layers.h"

#include <gtk/gtk.h>

#include "content_layers.h"
#include "quillet/platform/gtk_desktop.h"

namespace quillet::gtk {

void add_content_layers(platform::Window& window, WebContentController& content, bool animate) {
  auto* overlay = static_cast<GtkWidget*>(platform::windowOverlay(window));
  if (!overlay) return;
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), create_offline_view(content.offline_view()));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), create_model_download_bar(content.model_bar(), animate));
}

}  // namespace quillet::gtk
