// The WebKitGTK and GTK backends of the web engine and of alerts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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
void showGtkAbout(const AboutInfo& info, void* parent);

}  // namespace quillet::platform
