/*
 * Reads what this process's GTK windows show and drives the application with GTK and GDK calls.
 * shownWindows walks the toplevels and fills each entry's labels through collectLabels, while
 * saveScreenshot reads the root window and so also catches what other programs show. pressKey
 * builds an event by hand and passes it to GTK's dispatcher. Nothing is kept between calls, and
 * GTK must be initialised first.
 */
#include "testing/desktop_inspection.h"

#include <gtk/gtk.h>

namespace quillet::platform::testing {
namespace {

// Walks depth first. gtk_widget_get_visible reads the widget's own flag and not its parents',
// which is why a label inside a hidden container is still collected.
void collectLabels(GtkWidget* widget, std::vector<std::string>& out) {
  if (GTK_IS_LABEL(widget) && gtk_widget_get_visible(widget)) {
    const char* text = gtk_label_get_text(GTK_LABEL(widget));
    if (text && *text) out.emplace_back(text);
  }
  // Internal children too: a header bar's title and subtitle are its own.
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(
        GTK_CONTAINER(widget),
        +[](GtkWidget* child, gpointer data) { collectLabels(child, *static_cast<std::vector<std::string>*>(data)); },
        &out);
  }
}

}  // namespace

std::vector<ShownWindow> shownWindows() {
  std::vector<ShownWindow> out;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* t = toplevels; t; t = t->next) {
    GtkWidget* widget = GTK_WIDGET(t->data);
    if (!gtk_widget_get_mapped(widget)) continue;
    ShownWindow w;
    const char* title = gtk_window_get_title(GTK_WINDOW(widget));
    w.title = title ? title : "";
    collectLabels(widget, w.labels);
    // The origin is in root window coordinates. A toplevel without a GdkWindow keeps the zeros of
    // ShownWindow.
    if (GdkWindow* window = gtk_widget_get_window(widget)) {
      gdk_window_get_origin(window, &w.x, &w.y);
      w.width = gdk_window_get_width(window);
      w.height = gdk_window_get_height(window);
    }
    out.push_back(std::move(w));
  }
  // The list is the caller's to free, but its widgets carry no extra reference, so only the list
  // goes.
  g_list_free(toplevels);
  return out;
}

bool saveScreenshot(const std::filesystem::path& png, std::string* error) {
  GdkWindow* root = gdk_get_default_root_window();
  if (!root) {
    if (error) *error = "no display";
    return false;
  }
  GdkPixbuf* pixels =
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!pixels) {
    if (error) *error = "the display could not be read";
    return false;
  }
  GError* failure = nullptr;
  const bool saved = gdk_pixbuf_save(pixels, png.c_str(), "png", &failure, nullptr);
  if (!saved && error) *error = failure ? failure->message : "the file could not be written";
  if (failure) g_error_free(failure);
  g_object_unref(pixels);
  return saved;
}

bool activateApplicationAction(const std::string& name) {
  GApplication* app = g_application_get_default();
  // Activation returns nothing, so the action's existence is checked beforehand to give the caller
  // an answer.
  if (!app || !g_action_group_has_action(G_ACTION_GROUP(app), name.c_str())) return false;
  g_action_group_activate_action(G_ACTION_GROUP(app), name.c_str(), nullptr);
  return true;
}

void pressKey(void* window, unsigned keyval, unsigned modifiers, std::uint32_t time) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  // gdk_event_free drops a reference to the window, so the event needs one of its own.
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
  event->key.send_event = TRUE;
  event->key.time = time;
  event->key.keyval = keyval;
  event->key.state = modifiers;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  // One key value can sit on several keys; the first entry is taken. With no entry the keycode
  // stays 0.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys, &n) &&
      n > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  // GTK looks up device grabs through the event's device, so a hand-made event must name one.
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

}  // namespace quillet::platform::testing
