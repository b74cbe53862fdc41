// The GTK and GIO backends of the desktop services and of the application window.
#pragma once

#include <functional>
#include <memory>

#include "quillet/platform/desktop.h"
#include "quillet/platform/window.h"

namespace quillet::platform {

// GNetworkMonitor's default monitor and its "network-changed" reports.
std::unique_ptr<NetworkMonitor> createGioNetworkMonitor();
// g_app_info_launch_default_for_uri_async.
std::unique_ptr<UriOpener> createGioUriOpener();
// GSettings "org.gnome.desktop.wm.preferences" "action-double-click-titlebar" (the schema may
// be absent: maximise), GtkSettings "gtk-enable-animations", the XDG downloads folder.
std::unique_ptr<DesktopSettings> createGtkDesktopSettings();
// GtkFileChooserNative for files, a small GtkDialog for prompts.
std::unique_ptr<Dialogs> createGtkDialogs();
// A GtkWindow with client-side decorations: no title bar across the content, the window
// buttons of "gtk-decoration-layout" in small overlays at the top corners, and a header
// strip with title and subtitle while shown. With `application` (a GtkApplication*) it is a
// GtkApplicationWindow of that application, without a menu bar of its own, whose menu
// button beside the window buttons drops down the application's menus. GTK must be
// initialised.
std::unique_ptr<Window> createGtkWindow(void* application = nullptr);
// The GtkOverlay over a window's content (from createGtkWindow), below the header strip,
// where the offline view and the model download bar go; null for any other window.
void* windowOverlay(Window& window);
// Fades a GtkWidget to `opacity` over `seconds` on its frame clock (at once for 0 or while it
// is not drawn); a new fade replaces a running one. `done` (if any) runs when it ends, and
// not for a fade that was replaced.
void fadeWidget(void* widget, double opacity, double seconds, std::function<void()> done);

}  // namespace quillet::platform
