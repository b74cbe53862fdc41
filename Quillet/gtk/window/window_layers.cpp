/*
 * Fetches the window's content overlay and adds both layers, the download bar last so that it
 * stacks above the offline view.
 */
#include "window_layers.h"

#include <gtk/gtk.h>

#include "content_layers.h"
#include "quillet/platform/gtk_desktop.h"

namespace quillet::gtk {

void addContentLayers(platform::Window& window, WebContentController& content, bool animate) {
  auto* overlay = static_cast<GtkWidget*>(platform::windowOverlay(window));
  // Returns before any widget is made, leaving the models' onChange untouched.
  if (!overlay) return;
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), createOfflineView(content.offlineView()));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), createModelDownloadBar(content.modelBar(), animate));
}

}  // namespace quillet::gtk
