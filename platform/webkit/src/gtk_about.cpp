// The about window as a GtkAboutDialog: one at a time (a second request brings it forward),
// closed by its own button, never run in a nested main loop.
#include <gtk/gtk.h>

#include "gtk_app_icon.h"
#include "quillet/platform/webkit_engine.h"

namespace quillet::platform {

void showGtkAbout(const AboutInfo& info, void* parent) {
  static GtkWidget* open = nullptr;
  if (open) {
    gtk_window_present(GTK_WINDOW(open));
    return;
  }
  GtkWidget* dialog = gtk_about_dialog_new();
  GtkAboutDialog* about = GTK_ABOUT_DIALOG(dialog);
  gtk_about_dialog_set_program_name(about, info.name.c_str());
  gtk_about_dialog_set_version(about, info.version.c_str());
  gtk_about_dialog_set_comments(about, info.comments.c_str());
  setAboutLogo(about);
  if (parent) gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(parent));
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(d)); }),
                   nullptr);
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { open = nullptr; }), nullptr);
  open = dialog;
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace quillet::platform
