#include "testing/desktop_view_host.h"

#include <gtk/gtk.h>
#include <stdlib.h>

#include "quillet/platform/webkit_engine.h"
#include "testing/desktop_session.h"

namespace quillet::platform::testing {

bool startToolkit() {
  static const bool started = [] {
    setenv("NO_AT_BRIDGE", "1", 0);
    const char* display = getenv("DISPLAY");
    if (!display || !*display) {
      // No display of our own: a private Xvfb for the rest of this process.
      static XvfbDisplay xvfb;
      if (!xvfb.start()) return false;
    }
    return static_cast<bool>(gtk_init_check(nullptr, nullptr));
  }();
  return started;
}

std::unique_ptr<WebEngine> createTestEngine(const std::filesystem::path& folder,
                                            std::vector<MessageHandlerSpec> handlers, std::string version) {
  WebEngineConfig config;
  config.dataFolder = folder / "data";
  config.cacheFolder = folder / "cache";
  config.applicationVersion = std::move(version);
  config.handlers = std::move(handlers);
  return createWebEngine(std::move(config));
}

OffscreenViewHost::OffscreenViewHost(WebView& view) : window_(gtk_offscreen_window_new()), widget_(view.nativeWidget()) {
  gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(widget_));
  gtk_widget_show_all(GTK_WIDGET(window_));
}

OffscreenViewHost::~OffscreenViewHost() {
  gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(widget_));
  gtk_widget_destroy(GTK_WIDGET(window_));
}

void clickView(WebView& view, double x, double y) {
  GtkWidget* widget = GTK_WIDGET(view.nativeWidget());
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
  for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    if (type == GDK_MOTION_NOTIFY) {
      event->motion.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
      event->motion.x = x;
      event->motion.y = y;
      event->motion.time = GDK_CURRENT_TIME;
    } else {
      event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
      event->button.button = 1;
      event->button.x = x;
      event->button.y = y;
      event->button.time = GDK_CURRENT_TIME;
      if (type == GDK_BUTTON_RELEASE) event->button.state = GDK_BUTTON1_MASK;
    }
    gdk_event_set_device(event, pointer);
    gtk_widget_event(widget, event);
    gdk_event_free(event);
  }
}

}  // namespace quillet::platform::testing
