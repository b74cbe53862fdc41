// The application window under a window manager (metacity) on a real X server: a global
// shortcut's key grab leaves the window active, maximizing is told, F10 opens the window's
// menu, and in full screen the header hides until the pointer reaches the top edge.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "quillet/platform/glib_main_loop.h"
#include "quillet/platform/global_hot_key.h"
#include "quillet/platform/gtk_application.h"
#include "quillet/platform/gtk_desktop.h"
#include "testing/child_process.h"
#include "testing/desktop_inspection.h"
#include "testing/desktop_session.h"
#include "testing/desktop_view_host.h"

namespace quillet::platform {
namespace {

namespace pt = testing;
using namespace std::chrono_literals;

// The widgets under `widget` (itself included) that `keep` picks, in tree order.
void collect(GtkWidget* widget, bool (*keep)(GtkWidget*), std::vector<GtkWidget*>& out) {
  if (keep(widget)) out.push_back(widget);
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = children; l; l = l->next) collect(GTK_WIDGET(l->data), keep, out);
  g_list_free(children);
}
bool isTitleButton(GtkWidget* w) {
  return GTK_IS_BUTTON(w) && gtk_style_context_has_class(gtk_widget_get_style_context(w), "titlebutton");
}
bool isTitleLabel(GtkWidget* w) {
  return GTK_IS_LABEL(w) && gtk_style_context_has_class(gtk_widget_get_style_context(w), "title");
}

// How many of the window's title buttons (and its title) the user can see now.
int shownOf(Window& window, bool (*keep)(GtkWidget*)) {
  std::vector<GtkWidget*> found;
  collect(static_cast<GtkWidget*>(window.nativeHandle()), keep, found);
  int shown = 0;
  for (GtkWidget* w : found) shown += gtk_widget_is_drawable(w) ? 1 : 0;
  return shown;
}

void xdotool(const std::string& args) {
  int status = -1;
  pt::runCommand("xdotool " + args, &status);
  ASSERT_EQ(status, 0) << "xdotool " << args;
}

class WindowManagerTest : public ::testing::Test {
 protected:
  // One window manager for the process's display, there before GTK opens the display (GDK
  // looks for a window manager once and trusts the answer for a while).
  static void SetUpTestSuite() {
    session_ = new pt::DesktopSession;
    ASSERT_NE(session_->display(), nullptr) << session_->error();
    ASSERT_NE(session_->bus(), nullptr) << session_->error();
    pt::ChildOptions wm;
    wm.argv = {"metacity", "--sm-disable"};
    wm_ = pt::startChild(wm);
    ASSERT_GT(wm_, 0);
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (pt::runCommand("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "metacity did not start";
      ASSERT_FALSE(pt::waitForChild(wm_, 50ms)) << "metacity ended";
    }
    ASSERT_TRUE(pt::startToolkit());
  }
  static void TearDownTestSuite() {
    if (wm_ > 0) pt::stopChild(wm_);
    wm_ = -1;
    delete session_;
    session_ = nullptr;
  }

  // Shows `window` and waits until the window manager has given it the focus.
  static void showActive(Window& window) {
    window.show();
    ASSERT_TRUE(pt::spinUntil([&] { return window.isActive(); }, 30s)) << "never got the focus";
  }

  static pt::DesktopSession* session_;
  static pid_t wm_;
};
pt::DesktopSession* WindowManagerTest::session_ = nullptr;
pid_t WindowManagerTest::wm_ = -1;

// The shortcut's key grab takes the focus from the window while the key is down, and GTK
// says the window is not active then: a shortcut that shows or hides the window found it
// never in front and only ever showed it. The window still counts as active through the
// grab, and only through the grab.
TEST_F(WindowManagerTest, AGlobalShortcutsKeyGrabLeavesTheWindowActive) {
  auto window = createGtkWindow();
  auto* native = static_cast<GtkWindow*>(window->nativeHandle());
  showActive(*window);
  GlibMainLoop loop;
  HotKeyRegistry registry;
  GlobalHotKey hotKey(loop, keybinderHotKeys(), registry);
  struct Seen {
    bool active, gtkActive;
  };
  std::vector<Seen> seen;
  ASSERT_TRUE(hotKey.registerCombination({"space", true, false, false, true}, [&](uint32_t) {
    seen.push_back({window->isActive(), gtk_window_is_active(native) != 0});
  }).ok());
  // Held down, so that the grab holds while the handler runs.
  auto press = [&](size_t count) {
    xdotool("keydown shift+ctrl+space");
    ASSERT_TRUE(pt::spinUntil([&] { return seen.size() == count; }, 30s));
    xdotool("keyup shift+ctrl+space");
  };
  press(1);
  EXPECT_FALSE(seen[0].gtkActive);  // GTK's answer under the grab
  EXPECT_TRUE(seen[0].active);
  ASSERT_TRUE(pt::spinUntil([&] { return gtk_window_is_active(native) != 0; }, 30s));
  EXPECT_TRUE(window->isActive());

  // Another window in front: this one is not active, under the grab either.
  auto other = createGtkWindow();
  showActive(*other);
  ASSERT_TRUE(pt::spinUntil([&] { return !window->isActive(); }, 30s));
  press(2);
  EXPECT_FALSE(seen[1].active);
  other->close();

  // Hidden while the key is down, it holds no focus.
  ASSERT_NO_FATAL_FAILURE(showActive(*window));
  xdotool("keydown shift+ctrl+space");
  ASSERT_TRUE(pt::spinUntil([&] { return seen.size() == 3; }, 30s));
  ASSERT_TRUE(seen[2].active);
  window->hide();
  EXPECT_FALSE(window->isActive());
  xdotool("keyup shift+ctrl+space");
  pt::spinUntil([] { return false; }, 200ms);
  EXPECT_FALSE(window->isActive());
}

// Told as they happen, with isMaximized() answering the new state already (the menu's
// title is worked out from it right then).
TEST_F(WindowManagerTest, MaximizingAndRestoringAreTold) {
  auto window = createGtkWindow();
  std::vector<bool> told, answered;
  WindowEvents events;
  events.maximizedChanged = [&](bool maximized) {
    told.push_back(maximized);
    answered.push_back(window->isMaximized());
  };
  window->setEvents(std::move(events));
  showActive(*window);
  EXPECT_FALSE(window->isMaximized());
  window->toggleMaximize();
  ASSERT_TRUE(pt::spinUntil([&] { return told.size() == 1; }, 30s));
  EXPECT_TRUE(told[0]);
  EXPECT_TRUE(window->isMaximized());
  window->toggleMaximize();
  ASSERT_TRUE(pt::spinUntil([&] { return told.size() == 2; }, 30s));
  EXPECT_FALSE(told[1]);
  EXPECT_FALSE(window->isMaximized());
  EXPECT_EQ(answered, told);
}

// The header strip (shown while the page has no header of its own) and the window buttons
// go in full screen; the pointer at the top edge brings them down, below them it sends them
// away, and they are back once the window leaves full screen.
TEST_F(WindowManagerTest, InFullScreenTheHeaderHidesUntilThePointerReachesTheTopEdge) {
  auto window = createGtkWindow();
  window->setHeaderShown(true, 52);
  window->setTitle("Quillet");
  showActive(*window);
  xdotool("mousemove 400 300");
  ASSERT_TRUE(pt::spinUntil([&] { return shownOf(*window, isTitleButton) == 3; }, 30s));
  EXPECT_EQ(shownOf(*window, isTitleLabel), 1);

  window->setFullScreen(true);
  ASSERT_TRUE(pt::spinUntil([&] { return window->isFullScreen(); }, 30s));
  EXPECT_EQ(shownOf(*window, isTitleButton), 0);
  EXPECT_EQ(shownOf(*window, isTitleLabel), 0);
  xdotool("mousemove 400 0");
  ASSERT_TRUE(pt::spinUntil([&] { return shownOf(*window, isTitleButton) == 3; }, 30s));
  EXPECT_EQ(shownOf(*window, isTitleLabel), 1);
  xdotool("mousemove 400 30");  // over the header: it stays
  pt::spinUntil([] { return false; }, 200ms);
  EXPECT_EQ(shownOf(*window, isTitleButton), 3);
  xdotool("mousemove 400 300");
  ASSERT_TRUE(pt::spinUntil([&] { return shownOf(*window, isTitleButton) == 0; }, 30s));
  EXPECT_EQ(shownOf(*window, isTitleLabel), 0);

  window->setFullScreen(false);
  ASSERT_TRUE(pt::spinUntil([&] { return !window->isFullScreen(); }, 30s));
  EXPECT_EQ(shownOf(*window, isTitleButton), 3);
  EXPECT_EQ(shownOf(*window, isTitleLabel), 1);
}

// F10 opens the menu button's menu, as the application's menu runs its key: in full screen
// the header comes down with it and goes again when the menu closes.
TEST_F(WindowManagerTest, TheMenuKeyOpensTheWindowsMenuAlsoInFullScreen) {
  static int runs = 0;
  const std::string id = "com.quillet.test.window" + std::to_string(getpid()) + "n" + std::to_string(++runs);
  std::unique_ptr<Window> window;
  GtkApp* running = nullptr;
  ApplicationEvents events;
  events.menuAction = [&](const std::string& action) {
    if (action == "openWindowMenu" && window) window->openMenu();
  };
  // The whole test runs inside the application; it ends the application however it ends.
  auto body = [&] {
    MenuNode key;
    key.label = "Open Menu";
    key.action = "openWindowMenu";
    key.accelerators = {"F10"};
    key.hidden = true;
    MenuNode about;
    about.label = "About Quillet";
    about.action = "showAbout";
    MenuNode menu;
    menu.kind = MenuNode::Kind::submenu;
    menu.label = "Window";
    menu.children = {about, key};
    running->setMenu({menu});
    window = running->createWindow();
    showActive(*window);
    std::vector<GtkWidget*> buttons;
    collect(static_cast<GtkWidget*>(window->nativeHandle()), [](GtkWidget* w) -> bool { return GTK_IS_MENU_BUTTON(w); },
            buttons);
    ASSERT_EQ(buttons.size(), 1u);
    GtkMenuButton* button = GTK_MENU_BUTTON(buttons[0]);
    auto menuShown = [&] {
      GtkMenu* popup = gtk_menu_button_get_popup(button);
      return popup && gtk_widget_get_mapped(GTK_WIDGET(popup));
    };
    xdotool("mousemove 400 300");
    for (bool full : {false, true}) {
      if (full) {
        window->setFullScreen(true);
        ASSERT_TRUE(pt::spinUntil([&] { return window->isFullScreen(); }, 30s));
        ASSERT_EQ(shownOf(*window, isTitleButton), 0);
      }
      xdotool("key F10");
      ASSERT_TRUE(pt::spinUntil(menuShown, 30s)) << (full ? "in full screen" : "in a window");
      EXPECT_EQ(shownOf(*window, isTitleButton), 4) << full;  // the menu button with the three
      if (full && std::getenv("QUILLET_SCREENSHOTS")) {
        pt::saveScreenshot(std::string(std::getenv("QUILLET_SCREENSHOTS")) + "/full-screen-menu.png");
      }
      xdotool("key Escape");
      ASSERT_TRUE(pt::spinUntil([&] { return !menuShown(); }, 30s));
      EXPECT_EQ(shownOf(*window, isTitleButton), full ? 0 : 4) << full;
    }
  };
  events.activate = [&] {
    body();
    window.reset();
    running->quit();
  };
  GtkApp app(id, std::move(events));
  running = &app;
  EXPECT_EQ(app.run({"test"}), 0);
}

}  // namespace
}  // namespace quillet::platform
