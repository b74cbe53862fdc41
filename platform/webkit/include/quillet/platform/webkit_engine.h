// The WebKitGTK and GTK backends of the web engine, of alerts, the about window and the
// application's icon.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/platform/about.h"
#include "quillet/platform/alerts.h"
#include "quillet/platform/sign_in_window.h"
#include "quillet/platform/web_engine.h"

namespace quillet::platform {

// The engine of the process: one shared WebKitWebContext. GTK must be initialised; call on
// the main thread, once.
std::unique_ptr<WebEngine> createWebEngine(WebEngineConfig config);

// WebKitGTK's own user agent with the application's identity appended: what every view and
// every other web request of the application (printing, downloads) sends.
std::string webUserAgent(std::string_view version);

// Provider sign-in windows with web views of `engine`, which must outlive them.
std::unique_ptr<SignInWindows> createSignInWindows(WebEngine& engine);

// Alerts as GtkMessageDialogs, modal for their parent, answered asynchronously.
std::unique_ptr<Alerts> createGtkAlerts();

// The about window (a GtkAboutDialog), transient for `parent` (a GtkWindow*, may be null);
// while one is open, another request brings it forward.
// Its logo is the application's icon (setApplicationIcon).
void showGtkAbout(const AboutInfo& info, void* parent);

// Gives every window of the application the icon `name` (the application id), and the about
// window its logo: from the PNG files <folder>/hicolor/<size>/apps/<name>.png, up to 256
// pixels, of the first of `folders` that holds any (an installed copy's share/icons, the
// build tree), else from the icon theme when it has the name. False when neither has it: the
// windows keep the desktop's generic icon. GTK must be initialised; main thread.
bool setApplicationIcon(const std::string& name, const std::vector<std::filesystem::path>& folders);

}  // namespace quillet::platform
