// The process's GtkApplication: one instance per user session (a second start activates the
// first and ends), held so that hidden windows never end it, dark, with Control+Q as its quit
// accelerator and SIGINT/SIGTERM reported to the owner instead of ending the process. In its
// windows a web view with the focus gets each key press before the menu's shortcuts, which
// act on the presses its page leaves unhandled.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillet/platform/app_menu.h"
#include "quillet/platform/context_menu.h"
#include "quillet/platform/window.h"

namespace quillet::platform {

struct ApplicationEvents {
  std::function<void()> startup;   // once, in the first instance, before the first activate
  std::function<void()> activate;  // the first launch, then once for every later launch
  std::function<void()> quitRequested;  // Control+Q or the "app.quit" action
  std::function<void()> signalled;      // SIGINT or SIGTERM
  // A menu item's action (its `action` name); "quit" is the quit request above.
  std::function<void(const std::string& action)> menuAction;
  // One of the application's windows took the focus while none of them had it.
  std::function<void()> becameActive;
};

class GtkApp {
 public:
  GtkApp(std::string id, ApplicationEvents events);
  ~GtkApp();
  GtkApp(const GtkApp&) = delete;
  GtkApp& operator=(const GtkApp&) = delete;

  // Runs the application with `args` (the application's own options already taken out);
  // returns the exit status. A second instance hands its start to the first and returns 0.
  int run(const std::vector<std::string>& args);
  // Ends run() (after the windows are gone).
  void quit();
  // Brings the application forward through the window that was active last.
  void present();

  // A main window (createGtkWindow) that is a GtkApplicationWindow of this application: no
  // menu bar of its own, the menus from a button beside the window buttons.
  std::unique_ptr<Window> createWindow();

  // The menu bar, offered to desktops that show an application menu and by the menu button
  // of every window; set again whole after every change. Needs the application started.
  void setMenu(const std::vector<MenuNode>& menu);

  void* native() const;  // the GtkApplication*

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Opens the toolkit's default display ahead of the application, quietly: false when there
// is none (the caller says so in its own words; GTK would print a warning and exit). The
// dark theme is made the display's setting from the start, so that GTK loads only it.
bool openGtkDisplay();

// Asks the copy of application `id` that runs on the session bus to come forward, as a
// second start of the application does (GtkApplication's activation, with the start's
// startup notification), and waits until the request has left. False when there is no
// session bus or no copy on it; this process never becomes the bus's copy itself.
bool activateRunningCopy(const std::string& id);

// Context menus as GtkMenus popped up over the web view; Cut, Copy and Paste run WebKit's
// editing commands.
std::unique_ptr<ContextMenus> createGtkContextMenus();

}  // namespace quillet::platform
