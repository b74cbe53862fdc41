/*
 * Starts GTK, hosts a view off screen, clicks in it, and tells from /proc when an engine's helper
 * processes have ended. startToolkit has to succeed before any widget is made. clickView needs the
 * view's GdkWindow, which exists once OffscreenViewHost has shown the view. waitForEngineProcesses
 * repeats the /proc scan until no matching child is left or the limit passes.
 */
#include "testing/desktop_view_host.h"

#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "quillet/platform/webkit_engine.h"
#include "testing/desktop_session.h"

namespace quillet::platform::testing {

bool startToolkit() {
  // The first outcome is kept, failure included: later calls return it without trying again.
  static const bool started = [] {
    // The final 0 leaves a value already in the environment alone. It is set ahead of
    // gtk_init_check because the accessibility bridge reads it while GTK starts.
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

namespace {

// Whether a web or network process that a web engine of this process started still runs
// (one that has ended but is not yet reaped does not).
bool anEngineProcessRuns() {
  const std::string parent = std::to_string(::getpid());
  std::error_code ec;
  // With the error code overloads, a failure to read /proc ends the loop instead of throwing.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;  // ended meanwhile, or not a process
    // "<pid> (<name>) <state> <parent pid> ...": the name may hold spaces and parentheses.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    // Searching for the last ')' copes with odd names: in "42 (a) b) S 7 1" it is at index 8, so
    // the name is "a) b", the state is at 10 and the parent's pid starts at 12. A line too short
    // for that is skipped.
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    const std::string name = stat.substr(open + 1, close - open - 1);
    const char state = stat[close + 2];
    const std::string rest = stat.substr(close + 4);
    // Linux cuts this name to 15 characters (WebKitNetworkProcess reads "WebKitNetworkPr"), so
    // only the prefix is compared. State Z is a process that has ended but is not reaped.
    if (rest.substr(0, rest.find(' ')) == parent && state != 'Z' && name.starts_with("WebKit")) return true;
  }
  return false;
}

}  // namespace

bool waitForEngineProcesses(std::chrono::milliseconds limit) {
  return spinUntil([] { return !anEngineProcessRuns(); }, limit);
}

OffscreenViewHost::OffscreenViewHost(WebView& view) : window_(gtk_offscreen_window_new()), widget_(view.nativeWidget()) {
  gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(widget_));
  gtk_widget_show_all(GTK_WIDGET(window_));
}

// The widget is taken out before the window is destroyed, since destroying a container destroys
// the children still in it, and the widget belongs to the view.
OffscreenViewHost::~OffscreenViewHost() {
  gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(widget_));
  gtk_widget_destroy(GTK_WIDGET(window_));
}

void clickView(WebView& view, double x, double y) {
  GtkWidget* widget = GTK_WIDGET(view.nativeWidget());
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
  // The motion comes first so that the pointer is already at the spot when the button goes down.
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
      // An event's state holds the buttons as they were just before it: none at the press, the
      // primary button at the release.
      if (type == GDK_BUTTON_RELEASE) event->button.state = GDK_BUTTON1_MASK;
    }
    gdk_event_set_device(event, pointer);
    gtk_widget_event(widget, event);
    gdk_event_free(event);
  }
}

}  // namespace quillet::platform::testing
