// The GTK and GIO backends of the desktop services and of the application window.
#pragma once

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
// strip with title and subtitle while shown. GTK must be initialised.
std::unique_ptr<Window> createGtkWindow();

}  // namespace quillet::platform
