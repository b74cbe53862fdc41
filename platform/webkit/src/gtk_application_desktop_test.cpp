// The GtkApplication backend under a real display and session bus: the menu as GTK ends up
// with it, key presses that reach the page before the menu's shortcuts, and the context
// menus popped up over a web view.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quillet/platform/gtk_application.h"
#include "quillet/platform/webkit_engine.h"
#include "testing/desktop_inspection.h"
#include "testing/desktop_session.h"
#include "testing/desktop_view_host.h"
#include "testing/http_test_server.h"

namespace quillet::platform {
namespace {

namespace pt = testing;

// Runs `body` inside a running GtkApp (from its first activation), then ends it. Every run
// has an application id of its own.
void runApp(const std::function<void(GtkApp&)>& body, ApplicationEvents events = {}) {
  static std::atomic<int> runs{0};
  const std::string id = "com.quillet.test.app" + std::to_string(getpid()) + "n" + std::to_string(++runs);
  GtkApp* running = nullptr;
  events.activate = [&] {
    body(*running);
    running->quit();
  };
  GtkApp app(id, std::move(events));
  running = &app;
  EXPECT_EQ(app.run({"test"}), 0);
}

MenuNode item(std::string label, std::string action, std::vector<std::string> accels = {}) {
  MenuNode n;
  n.label = std::move(label);
  n.action = std::move(action);
  n.accelerators = std::move(accels);
  return n;
}
MenuNode submenu(std::string label, std::vector<MenuNode> children) {
  MenuNode n;
  n.kind = MenuNode::Kind::submenu;
  n.label = std::move(label);
  n.children = std::move(children);
  return n;
}
MenuNode separator() {
  MenuNode n;
  n.kind = MenuNode::Kind::separator;
  return n;
}

std::vector<std::string> accelsOf(GtkApp& app, const char* action) {
  std::vector<std::string> out;
  gchar** accels = gtk_application_get_accels_for_action(GTK_APPLICATION(app.native()), action);
  for (gchar** a = accels; a && *a; ++a) out.emplace_back(*a);
  g_strfreev(accels);
  return out;
}

// The labels of a menu model, sections flattened, submenus as "label>" followed by theirs.
void labelsOf(GMenuModel* model, std::vector<std::string>& out) {
  for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
    if (GMenuModel* section = g_menu_model_get_item_link(model, i, G_MENU_LINK_SECTION)) {
      labelsOf(section, out);
      g_object_unref(section);
      continue;
    }
    gchar* label = nullptr;
    g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
    std::string text = label ? label : "";
    g_free(label);
    if (GMenuModel* sub = g_menu_model_get_item_link(model, i, G_MENU_LINK_SUBMENU)) {
      out.push_back(text + ">");
      labelsOf(sub, out);
      g_object_unref(sub);
      continue;
    }
    out.push_back(text);
  }
}

class GtkAppDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(session_.display(), nullptr) << session_.error();
    ASSERT_NE(session_.bus(), nullptr) << session_.error();
    ASSERT_TRUE(pt::startToolkit());
  }
  pt::DesktopSession session_;
};

// The display that the program opens ahead of its application is dark from its first
// style on: the theme is parsed once, already dark, and the application's start-up turns
// nothing on again (which would parse it a second time). In a process of its own, whose
// toolkit no other test has started.
TEST(GtkDisplayTest, IsDarkFromItsFirstStyleAndTheStartUpChangesNothing) {
  pt::DesktopSession session;
  ASSERT_NE(session.display(), nullptr) << session.error();
  ASSERT_NE(session.bus(), nullptr) << session.error();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!openGtkDisplay()) std::_Exit(2);
        GtkSettings* settings = gtk_settings_get_default();
        gboolean dark = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
        if (!dark) std::_Exit(3);
        int turnedOn = 0;
        g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                         G_CALLBACK(+[](GObject*, GParamSpec*, gpointer count) { ++*static_cast<int*>(count); }),
                         &turnedOn);
        double light = 0;
        runApp([&](GtkApp&) {
          GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
          GdkRGBA text;
          gtk_style_context_get_color(gtk_widget_get_style_context(window), GTK_STATE_FLAG_NORMAL, &text);
          light = (text.red + text.green + text.blue) / 3;
          gtk_widget_destroy(window);
        });
        std::_Exit(turnedOn != 0 ? 4 : light < 0.5 ? 5 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(GtkAppDesktopTest, TheMenuAsGtkEndsUpWithIt) {
  std::vector<std::string> activated;
  ApplicationEvents events;
  events.menuAction = [&](const std::string& action) { activated.push_back(action); };
  runApp(
      [&](GtkApp& app) {
        auto* group = G_ACTION_GROUP(app.native());
        MenuNode hiddenZoom = item("Zoom In", "zoomIn", {"<Control>equal"});
        hiddenZoom.hidden = true;
        MenuNode undo = item("Undo", "undo", {"<Control>z"});
        undo.enabled = false;
        MenuNode quotes = item("Smart Quotes", "smartQuotes");
        quotes.checkable = true;
        quotes.checked = true;
        // The same action from two items (one of them without shortcut, one disabled).
        MenuNode captureHere = item("Capture Meeting…", "capture");
        captureHere.enabled = false;
        std::vector<MenuNode> menu = {
            submenu("File", {captureHere, separator(), item("Close_Window", "performClose", {"<Control>w"})}),
            submenu("Edit", {undo, separator(), quotes}),
            submenu("View", {item("Actual Size", "zoomReset", {"<Control>0"}), item("Zoom In", "zoomIn", {"<Control>plus"}),
                             hiddenZoom}),
            submenu("Meeting", {item("Capture Meeting…", "capture", {"<Shift><Control>r"})}),
        };
        app.setMenu(menu);
        // GTK writes Control as "<Primary>".
        EXPECT_EQ(accelsOf(app, "app.zoomIn"), (std::vector<std::string>{"<Primary>plus", "<Primary>equal"}));
        EXPECT_EQ(accelsOf(app, "app.capture"), (std::vector<std::string>{"<Primary><Shift>r"}));
        EXPECT_EQ(accelsOf(app, "app.quit"), (std::vector<std::string>{"<Primary>q"}));
        std::vector<std::string> labels;
        labelsOf(gtk_application_get_menubar(GTK_APPLICATION(app.native())), labels);
        EXPECT_EQ(labels, (std::vector<std::string>{"File>", "Capture Meeting…", "Close__Window", "Edit>", "Undo",
                                                    "Smart Quotes", "View>", "Actual Size", "Zoom In", "Meeting>",
                                                    "Capture Meeting…"}));
        EXPECT_FALSE(g_action_group_get_action_enabled(group, "undo"));
        EXPECT_TRUE(g_action_group_get_action_enabled(group, "capture")) << "enabled when one of its items is";
        GVariant* state = g_action_group_get_action_state(group, "smartQuotes");
        ASSERT_NE(state, nullptr);
        EXPECT_TRUE(g_variant_get_boolean(state));
        g_variant_unref(state);
        g_action_group_activate_action(group, "zoomIn", nullptr);
        g_action_group_activate_action(group, "undo", nullptr);  // disabled: nothing

        // Set again whole: states follow, a vanished action loses its action and shortcut.
        undo.enabled = true;
        quotes.checked = false;
        app.setMenu({submenu("Edit", {undo, quotes})});
        EXPECT_TRUE(g_action_group_get_action_enabled(group, "undo"));
        state = g_action_group_get_action_state(group, "smartQuotes");
        ASSERT_NE(state, nullptr);
        EXPECT_FALSE(g_variant_get_boolean(state));
        g_variant_unref(state);
        EXPECT_FALSE(g_action_group_has_action(group, "zoomIn"));
        EXPECT_TRUE(accelsOf(app, "app.zoomIn").empty());
        EXPECT_TRUE(g_action_group_has_action(group, "quit")) << "the application's own quit stays";
      },
      std::move(events));
  EXPECT_EQ(activated, (std::vector<std::string>{"zoomIn"}));
}

// What waits for a window's first frame runs once, after the window drew it (here held back
// for a while), or after the longest wait when it cannot draw; for a hidden window, and for a
// window that drew already, at the next turn; never for a window closed first.
TEST_F(GtkAppDesktopTest, WhatWaitsForTheFirstFrameRunsOnceAfterTheWindowDrewIt) {
  runApp([](GtkApp& app) {
    using Clock = std::chrono::steady_clock;
    auto shown = app.createWindow();
    auto* widget = static_cast<GtkWidget*>(shown->nativeHandle());
    int draws = 0;
    g_signal_connect(widget, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer count) -> gboolean {
                       ++*static_cast<int*>(count);
                       return FALSE;
                     }),
                     &draws);
    shown->show();
    gdk_window_freeze_updates(gtk_widget_get_window(widget));  // it may not draw yet
    int runs = 0, drawsWhenRun = -1;
    const auto asked = Clock::now();
    Clock::duration waited{};
    shown->whenFirstDrawn([&] {
      ++runs;
      drawsWhenRun = draws;
      waited = Clock::now() - asked;
    });
    auto hidden = app.createWindow();
    bool hiddenRan = false;
    hidden->whenFirstDrawn([&] { hiddenRan = true; });
    auto closed = app.createWindow();
    closed->show();
    bool closedRan = false;
    closed->whenFirstDrawn([&] { closedRan = true; });
    closed->close();

    ASSERT_TRUE(pt::spinUntil([&] { return hiddenRan; }));
    pt::spinUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(runs, 0);
    gdk_window_thaw_updates(gtk_widget_get_window(widget));
    ASSERT_TRUE(pt::spinUntil([&] { return runs > 0; }));
    EXPECT_TRUE(drawsWhenRun > 0 || waited >= std::chrono::milliseconds(Window::kFirstFrameWaitMs))
        << drawsWhenRun << " draws";
    bool again = false;
    shown->whenFirstDrawn([&] { again = true; });
    EXPECT_FALSE(again);
    ASSERT_TRUE(pt::spinUntil([&] { return again; }));
    pt::spinUntil([] { return false; }, std::chrono::milliseconds(Window::kFirstFrameWaitMs + 200));
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(closedRan);
  });
}

// A page in a window of the application, with menu shortcuts. The page reports the keydowns
// it sees with Control held in its title, and, when it is editable, its text after an edit.
class PageKeysTest : public GtkAppDesktopTest {
 protected:
  struct Key {
    guint keyval;
    guint modifiers;
  };
  // Runs the page, which takes the keys in `handled` itself, under `menu`, and presses `keys`
  // at it; returns its title once it reads `seen` and at least `least` menu actions ran (or
  // after 5 s), and fills `actions` with the menu actions that ran.
  std::string run(const std::string& handled, const std::vector<MenuNode>& menu, const std::vector<Key>& keys,
                  const std::string& seen, std::vector<std::string>& actions, size_t least = 1) {
    pt::EngineFolder folder;
    auto engine = pt::createTestEngine(folder.path(), {{"quillet", 1024}});
    pt::HttpTestServer server{"127.0.0.1"};
    pt::HttpScript page;
    page.headers = {{"Content-Type", "text/html"}};
    page.body = R"(<!doctype html><body contenteditable><p>text</p><script>
      const handled = ")" + handled + R"(".split(",");
      const seen = [];
      addEventListener("keydown", (e) => {
        if (!e.ctrlKey) return;
        seen.push(e.key);
        if (handled.includes(e.key)) e.preventDefault();
        document.title = "seen:" + seen.join(",");
      });
      addEventListener("input", () => { document.title = "edited:" + document.querySelector("p").innerHTML; });
      document.body.focus();
      document.title = "ready";
    </script>)";
    server.script("/keys.html", page);
    std::string title;
    ApplicationEvents events;
    events.menuAction = [&](const std::string& action) { actions.push_back(action); };
    runApp(
        [&](GtkApp& app) {
          app.setMenu(menu);
          auto window = app.createWindow();
          auto view = engine->createView();
          window->setContent(view->nativeWidget());
          window->show();
          view->loadUrl(server.url("/keys.html"));
          ASSERT_TRUE(pt::spinUntil([&] { return view->title() == "ready"; }));
          gtk_widget_grab_focus(GTK_WIDGET(view->nativeWidget()));
          auto* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view->nativeWidget()));
          ASSERT_EQ(gtk_window_get_focus(GTK_WINDOW(toplevel)), GTK_WIDGET(view->nativeWidget()));
          for (const Key& key : keys) pt::pressKey(toplevel, key.keyval, key.modifiers, ++time_);
          pt::spinUntil([&] { return view->title() == seen && actions.size() >= least; }, std::chrono::seconds(5));
          // Anything still on its way arrives.
          pt::spinUntil([] { return false; }, std::chrono::milliseconds(300));
          title = view->title();
        },
        std::move(events));
    return title;
  }
  // The page under a menu with shortcuts for Control+Z, Control+A and Control+0.
  std::string run(const std::string& handled, std::vector<std::string>& actions) {
    return run(handled,
               {submenu("Edit", {item("Undo", "undo", {"<Control>z"}), item("Select All", "selectAll", {"<Control>a"})}),
                submenu("View", {item("Actual Size", "zoomReset", {"<Control>0"})})},
               {{GDK_KEY_z, GDK_CONTROL_MASK}, {GDK_KEY_a, GDK_CONTROL_MASK}, {GDK_KEY_0, GDK_CONTROL_MASK}},
               "seen:z,a,0", actions);
  }

  guint32 time_ = 1000;
};

TEST_F(PageKeysTest, APageThatHandlesItsEditingKeysGetsThemBeforeTheMenu) {
  std::vector<std::string> actions;
  EXPECT_EQ(run("z,a", actions), "seen:z,a,0");
  EXPECT_EQ(actions, (std::vector<std::string>{"zoomReset"})) << "only the key the page left unhandled";
}

TEST_F(PageKeysTest, KeysThePageIgnoresReachTheMenu) {
  std::vector<std::string> actions;
  EXPECT_EQ(run("", actions), "seen:z,a,0");
  // The engine may carry out an editing key itself (select all, undo) and so handle it;
  // the application's own shortcut is the menu's.
  EXPECT_NE(std::find(actions.begin(), actions.end(), "zoomReset"), actions.end());
  for (const auto& a : actions) EXPECT_TRUE(a == "zoomReset" || a == "undo" || a == "selectAll") << a;
}

// Fills the clipboard with a bold word, as HTML and as plain text.
void copyBoldWord() {
  static const GtkTargetEntry targets[] = {{const_cast<gchar*>("text/html"), 0, 1},
                                           {const_cast<gchar*>("UTF8_STRING"), 0, 2}};
  gtk_clipboard_set_with_data(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets, G_N_ELEMENTS(targets),
      +[](GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
        if (info == 2) return (void)gtk_selection_data_set_text(data, "bold", -1);
        const std::string html = "<b>bold</b>";
        gtk_selection_data_set(data, gdk_atom_intern_static_string("text/html"), 8,
                               reinterpret_cast<const guchar*>(html.data()), static_cast<gint>(html.size()));
      },
      nullptr, nullptr);
}

// The desktop's keys for plain paste and full screen, and the older ones, work from a page
// with the focus. The engine carries out Shift+Ctrl+V itself, as the plain paste it stands
// for; the other keys reach their menu items.
TEST_F(PageKeysTest, PlainPasteAndFullscreenKeysWorkFromAPage) {
  MenuNode olderPaste = item("Paste as Plain Text", "pasteAsPlainText", {"<Alt><Shift><Control>v"});
  olderPaste.hidden = true;
  MenuNode olderFullscreen = item("Fullscreen", "toggleFullScreen", {"<Super><Control>f"});
  olderFullscreen.hidden = true;
  const std::vector<MenuNode> menu = {
      submenu("Edit", {item("Paste as Plain Text", "pasteAsPlainText", {"<Shift><Control>v"}), olderPaste}),
      submenu("View", {item("Fullscreen", "toggleFullScreen", {"F11"}), olderFullscreen})};
  const guint shiftControl = GDK_SHIFT_MASK | GDK_CONTROL_MASK;
  std::vector<std::string> actions;
  copyBoldWord();
  EXPECT_EQ(run("", menu, {{GDK_KEY_V, shiftControl}}, "edited:boldtext", actions, 0), "edited:boldtext");
  EXPECT_TRUE(actions.empty());
  EXPECT_EQ(run("", menu,
                {{GDK_KEY_V, shiftControl | GDK_MOD1_MASK}, {GDK_KEY_F11, 0},
                 {GDK_KEY_f, GDK_CONTROL_MASK | GDK_SUPER_MASK}},
                "seen:V,f", actions, 3),
            "seen:V,f");
  EXPECT_EQ(actions, (std::vector<std::string>{"pasteAsPlainText", "toggleFullScreen", "toggleFullScreen"}));
}

// GTK's warnings, gathered while a test looks (the writer can be set once per process).
std::vector<std::string>& gtkWarnings() {
  static std::vector<std::string>* warnings = [] {
    auto* list = new std::vector<std::string>;
    g_log_set_writer_func(
        [](GLogLevelFlags level, const GLogField* fields, gsize n, gpointer data) {
          for (gsize i = 0; i < n; ++i) {
            if (g_strcmp0(fields[i].key, "MESSAGE") == 0 && (level & G_LOG_LEVEL_WARNING)) {
              static_cast<std::vector<std::string>*>(data)->emplace_back(static_cast<const char*>(fields[i].value));
            }
          }
          return g_log_writer_default(level, fields, n, nullptr);
        },
        list, nullptr);
    return list;
  }();
  return *warnings;
}

class ContextMenusTest : public GtkAppDesktopTest {
 protected:
  void SetUp() override {
    GtkAppDesktopTest::SetUp();
    gtkWarnings().clear();
    engine = pt::createTestEngine(folder.path(), {{"quillet", 1024}});
    view = engine->createView();
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view->nativeWidget()));
    gtk_widget_show_all(window);
    ASSERT_TRUE(pt::spinUntil([&] { return menus->visibleSize(view->nativeWidget()).has_value(); }));
  }
  void TearDown() override {
    if (window) gtk_widget_destroy(window);
  }

  // The menu that is open over the view, when there is one.
  GtkMenu* openMenu() {
    for (GList* l = gtk_menu_get_for_attach_widget(GTK_WIDGET(view->nativeWidget())); l; l = l->next) {
      if (gtk_widget_get_visible(GTK_WIDGET(l->data))) return GTK_MENU(l->data);
    }
    return nullptr;
  }
  static std::vector<GtkWidget*> itemsOf(GtkMenu* menu) {
    std::vector<GtkWidget*> out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* l = children; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
    g_list_free(children);
    return out;
  }
  // The text an item shows.
  static std::string labelOf(GtkWidget* item) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) return "-";
    return gtk_label_get_text(GTK_LABEL(gtk_bin_get_child(GTK_BIN(item))));
  }

  pt::EngineFolder folder;
  std::unique_ptr<WebEngine> engine;
  std::unique_ptr<WebView> view;
  GtkWidget* window = nullptr;
  std::unique_ptr<ContextMenus> menus = createGtkContextMenus();
};

TEST_F(ContextMenusTest, PopsUpWithItsTriggerAndAnswersThePickOnceItClosed) {
  ContextMenuEntry more{ContextMenuEntry::Kind::item, "more", "More"};
  more.submenu = {{ContextMenuEntry::Kind::item, "deep", "Deep"}};
  ContextMenuEntry off{ContextMenuEntry::Kind::item, "off", "Off"};
  off.enabled = false;
  ContextMenuEntry remove{ContextMenuEntry::Kind::item, "remove", "Remove_me"};
  remove.destructive = true;
  const std::vector<ContextMenuEntry> entries = {
      {ContextMenuEntry::Kind::item, "pin", "Pin"}, {ContextMenuEntry::Kind::separator}, off, remove, more,
      {ContextMenuEntry::Kind::cut, "", "Cut"}, {ContextMenuEntry::Kind::paste, "", "Paste"}};
  std::vector<std::optional<std::string>> answers;
  menus->popup(view->nativeWidget(), entries, 10, 20, [&](std::optional<std::string> id) { answers.push_back(id); });
  GtkMenu* menu = openMenu();
  ASSERT_NE(menu, nullptr) << "the menu did not open";
  for (const auto& w : gtkWarnings()) EXPECT_EQ(w.find("trigger event"), std::string::npos) << w;
  auto items = itemsOf(menu);
  std::vector<std::string> labels;
  for (auto* i : items) labels.push_back(labelOf(i));
  EXPECT_EQ(labels, (std::vector<std::string>{"Pin", "-", "Off", "Remove_me", "More", "Cut", "Paste"}));
  EXPECT_FALSE(gtk_widget_get_sensitive(items[2]));
  EXPECT_TRUE(gtk_widget_get_sensitive(items[3]));
  GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(items[4]));
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(labelOf(itemsOf(GTK_MENU(sub)).at(0)), "Deep");
  // The destructive title is red (its underscore shown as it is, above).
  const std::string markup = gtk_label_get_label(GTK_LABEL(gtk_bin_get_child(GTK_BIN(items[3]))));
  EXPECT_NE(markup.find("foreground=\"#e01b24\""), std::string::npos) << markup;
  EXPECT_EQ(std::string(gtk_label_get_label(GTK_LABEL(gtk_bin_get_child(GTK_BIN(items[0]))))), "Pin");

  // GTK closes the menu before the picked item runs: the answer comes after both.
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), items[0], TRUE);
  EXPECT_TRUE(answers.empty());
  ASSERT_TRUE(pt::spinUntil([&] { return !answers.empty(); }));
  pt::spinUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{"pin"}));

  // Dismissed, or an editing item picked: no id.
  for (int editing : {0, 1}) {
    answers.clear();
    menus->popup(view->nativeWidget(), entries, 10, 20, [&](std::optional<std::string> id) { answers.push_back(id); });
    menu = openMenu();
    ASSERT_NE(menu, nullptr);
    if (editing) {
      gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), itemsOf(menu)[5], TRUE);
    } else {
      gtk_menu_shell_cancel(GTK_MENU_SHELL(menu));
    }
    ASSERT_TRUE(pt::spinUntil([&] { return !answers.empty(); }));
    EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{std::nullopt})) << editing;
  }
  for (const auto& w : gtkWarnings()) EXPECT_EQ(w.find("trigger event"), std::string::npos) << w;
}

}  // namespace
}  // namespace quillet::platform
