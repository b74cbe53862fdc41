#include "quillet/platform/gtk_application.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <deque>
#include <map>
#include <set>
#include <tuple>

#include "quillet/platform/gtk_desktop.h"

namespace quillet::platform {

namespace {

constexpr const char* kPreferDark = "gtk-application-prefer-dark-theme";

// The application is always dark. GTK parses the whole theme when it makes the display's
// settings, and again whenever the dark variant is turned on: made the setting's default
// before the settings exist, the theme is parsed once, dark.
void preferDarkThemeFromTheStart() {
  // The class stays referenced: the default lives in it.
  auto* settingsClass = static_cast<GObjectClass*>(g_type_class_ref(GTK_TYPE_SETTINGS));
  GParamSpec* property = g_object_class_find_property(settingsClass, kPreferDark);
  if (property && G_IS_PARAM_SPEC_BOOLEAN(property)) G_PARAM_SPEC_BOOLEAN(property)->default_value = TRUE;
}

// Turns the dark variant on where it is not on yet (settings made before the default was
// set, or a settings file of the user's that turns it off): GTK parses the theme again then.
void preferDarkTheme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  gboolean dark = FALSE;
  g_object_get(settings, kPreferDark, &dark, nullptr);
  if (!dark) g_object_set(settings, kPreferDark, TRUE, nullptr);
}

}  // namespace

struct GtkApp::Impl {
  GtkApplication* app = nullptr;
  ApplicationEvents events;
  bool held = false;
  guint signalSources[2] = {0, 0};
  GMenu* menubar = g_menu_new();  // one model for the application and every window's button
  std::set<std::string> menuActions;
  bool active = false;       // one of the application's windows has the focus
  guint activeCheck = 0;     // idle source that looks at the windows' focus again
  // Key presses handed to a web view before the shortcuts, newest last: time, key code,
  // modifiers and key value, which the press WebKit sends back unhandled repeats.
  using KeyPress = std::tuple<guint32, guint16, guint, guint>;
  std::deque<KeyPress> keysAtPages;
  static constexpr size_t kKeysRemembered = 32;

  // As in a browser, the page gets a key first: a press while a web view has the focus goes
  // to the view before the application's shortcuts (GTK would run the shortcuts first).
  // WebKit sends a press the page left unhandled to the window again; that one takes the
  // window's usual way: shortcuts, then the focus (which lets it pass), then key bindings.
  static gboolean onKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    GtkWindow* window = GTK_WINDOW(widget);
    GtkWidget* focus = gtk_window_get_focus(window);
    if (!focus || !WEBKIT_IS_WEB_VIEW(focus)) return FALSE;
    const KeyPress key{event->time, event->hardware_keycode, event->state, event->keyval};
    auto& sent = impl->keysAtPages;
    if (auto again = std::find(sent.begin(), sent.end(), key); again != sent.end()) {
      sent.erase(sent.begin(), again + 1);  // the older ones were handled by their pages
      return FALSE;
    }
    sent.push_back(key);
    if (sent.size() > kKeysRemembered) sent.pop_front();
    return gtk_window_propagate_key_event(window, event);
  }

  // Focus moving between two of our windows passes through "none active": look once the
  // window system has settled, and tell only a change from no window to one.
  static void onWindowActive(GObject*, GParamSpec*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->activeCheck) return;
    impl->activeCheck = g_idle_add(
        +[](gpointer d) -> gboolean {
          auto* i = static_cast<Impl*>(d);
          i->activeCheck = 0;
          bool any = false;
          for (GList* l = gtk_application_get_windows(i->app); l; l = l->next) {
            any = any || gtk_window_is_active(GTK_WINDOW(l->data));
          }
          const bool became = any && !i->active;
          i->active = any;
          if (became && i->events.becameActive) i->events.becameActive();
          return G_SOURCE_REMOVE;
        },
        impl);
  }
  static void onWindowAdded(GtkApplication*, GtkWindow* window, gpointer data) {
    g_signal_connect(window, "notify::is-active", G_CALLBACK(&Impl::onWindowActive), data);
    g_signal_connect(window, "key-press-event", G_CALLBACK(&Impl::onKeyPress), data);
  }
  static void onWindowRemoved(GtkApplication*, GtkWindow* window, gpointer data) {
    g_signal_handlers_disconnect_by_data(window, data);
    onWindowActive(nullptr, nullptr, data);
  }

  static void onMenuAction(GSimpleAction* action, GVariant*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const std::string name = g_action_get_name(G_ACTION(action));
    if (impl->events.menuAction) impl->events.menuAction(name);
  }

  // The GMenu of `nodes`: separators start new sections; hidden items add no entry.
  GMenu* buildMenu(const std::vector<MenuNode>& nodes) {
    GMenu* menu = g_menu_new();
    GMenu* section = g_menu_new();
    auto flush = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
      section = g_menu_new();
    };
    for (const auto& n : nodes) {
      if (n.kind == MenuNode::Kind::separator) {
        flush();
      } else if (n.kind == MenuNode::Kind::submenu) {
        GMenu* sub = buildMenu(n.children);
        g_menu_append_submenu(section, literalMenuLabel(n.label).c_str(), G_MENU_MODEL(sub));
        g_object_unref(sub);
      } else if (!n.hidden) {
        const std::string detailed = "app." + n.action;
        GMenuItem* item = g_menu_item_new(literalMenuLabel(n.label).c_str(), detailed.c_str());
        if (!n.accelerators.empty()) g_menu_item_set_attribute(item, "accel", "s", n.accelerators.front().c_str());
        g_menu_append_item(section, item);
        g_object_unref(item);
      }
    }
    flush();
    g_object_unref(section);
    return menu;
  }

  void collect(const std::vector<MenuNode>& nodes, std::map<std::string, std::vector<const MenuNode*>>& out) {
    for (const auto& n : nodes) {
      if (n.kind == MenuNode::Kind::item && !n.action.empty()) out[n.action].push_back(&n);
      collect(n.children, out);
    }
  }

  static gboolean onSignal(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->events.signalled) impl->events.signalled();
    return G_SOURCE_CONTINUE;
  }

  static void onStartup(GApplication*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Hidden windows never end the application: it ends when it quits.
    g_application_hold(G_APPLICATION(impl->app));
    impl->held = true;
    preferDarkTheme();

    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
                       auto* i = static_cast<Impl*>(d);
                       if (i->events.quitRequested) i->events.quitRequested();
                     }),
                     impl);
    g_action_map_add_action(G_ACTION_MAP(impl->app), G_ACTION(quit));
    g_object_unref(quit);
    const char* quitKeys[] = {"<Control>q", nullptr};
    gtk_application_set_accels_for_action(impl->app, "app.quit", quitKeys);
    gtk_application_set_menubar(impl->app, G_MENU_MODEL(impl->menubar));

    // Only the first instance answers signals: a second one hands over and ends anyway.
    impl->signalSources[0] = g_unix_signal_add(SIGINT, &Impl::onSignal, impl);
    impl->signalSources[1] = g_unix_signal_add(SIGTERM, &Impl::onSignal, impl);
    if (impl->events.startup) impl->events.startup();
  }

  static void onActivate(GApplication*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->events.activate) impl->events.activate();
  }
};

GtkApp::GtkApp(std::string id, ApplicationEvents events) : impl_(std::make_unique<Impl>()) {
  impl_->events = std::move(events);
  impl_->app = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(impl_->app, "startup", G_CALLBACK(&Impl::onStartup), impl_.get());
  g_signal_connect(impl_->app, "activate", G_CALLBACK(&Impl::onActivate), impl_.get());
  g_signal_connect(impl_->app, "window-added", G_CALLBACK(&Impl::onWindowAdded), impl_.get());
  g_signal_connect(impl_->app, "window-removed", G_CALLBACK(&Impl::onWindowRemoved), impl_.get());
}

GtkApp::~GtkApp() {
  for (guint& source : impl_->signalSources) {
    if (source) g_source_remove(source);
    source = 0;
  }
  if (impl_->activeCheck) g_source_remove(impl_->activeCheck);
  for (GList* l = gtk_application_get_windows(impl_->app); l; l = l->next) {
    g_signal_handlers_disconnect_by_data(l->data, impl_.get());
  }
  g_signal_handlers_disconnect_by_data(impl_->app, impl_.get());
  g_object_unref(impl_->menubar);
  g_object_unref(impl_->app);
}

int GtkApp::run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return g_application_run(G_APPLICATION(impl_->app), static_cast<int>(args.size()), argv.data());
}

void GtkApp::quit() {
  if (impl_->held) {
    impl_->held = false;
    g_application_release(G_APPLICATION(impl_->app));
  }
  g_application_quit(G_APPLICATION(impl_->app));
}

void GtkApp::present() {
  if (GtkWindow* w = gtk_application_get_active_window(impl_->app)) gtk_window_present(w);
}

std::unique_ptr<Window> GtkApp::createWindow() { return createGtkWindow(impl_->app); }

void GtkApp::setMenu(const std::vector<MenuNode>& menu) {
  std::map<std::string, std::vector<const MenuNode*>> actions;
  impl_->collect(menu, actions);
  GActionMap* map = G_ACTION_MAP(impl_->app);
  for (const auto& old : impl_->menuActions) {
    if (!actions.count(old)) {
      g_action_map_remove_action(map, old.c_str());
      const char* none[] = {nullptr};
      gtk_application_set_accels_for_action(impl_->app, ("app." + old).c_str(), none);
    }
  }
  impl_->menuActions.clear();
  for (const auto& [name, nodes] : actions) {
    if (name == "quit") continue;  // the application's own quit action
    bool enabled = false, checkable = false, checked = false;
    std::vector<std::string> accels;
    for (const auto* n : nodes) {
      enabled = enabled || n->enabled;
      checkable = checkable || n->checkable;
      checked = checked || n->checked;
      accels.insert(accels.end(), n->accelerators.begin(), n->accelerators.end());
    }
    GAction* existing = g_action_map_lookup_action(map, name.c_str());
    const bool stateful = existing && g_action_get_state_type(existing) != nullptr;
    if (existing && stateful != checkable) {
      g_action_map_remove_action(map, name.c_str());
      existing = nullptr;
    }
    if (!existing) {
      GSimpleAction* a = checkable ? g_simple_action_new_stateful(name.c_str(), nullptr, g_variant_new_boolean(checked))
                                   : g_simple_action_new(name.c_str(), nullptr);
      g_signal_connect(a, "activate", G_CALLBACK(&Impl::onMenuAction), impl_.get());
      g_action_map_add_action(map, G_ACTION(a));
      g_object_unref(a);
      existing = G_ACTION(a);
    }
    g_simple_action_set_enabled(G_SIMPLE_ACTION(existing), enabled);
    if (checkable) g_simple_action_set_state(G_SIMPLE_ACTION(existing), g_variant_new_boolean(checked));
    std::vector<const char*> list;
    for (const auto& a : accels) list.push_back(a.c_str());
    list.push_back(nullptr);
    gtk_application_set_accels_for_action(impl_->app, ("app." + name).c_str(), list.data());
    impl_->menuActions.insert(name);
  }
  GMenu* fresh = impl_->buildMenu(menu);
  g_menu_remove_all(impl_->menubar);
  const int n = g_menu_model_get_n_items(G_MENU_MODEL(fresh));
  for (int i = 0; i < n; ++i) {
    GMenuItem* item = g_menu_item_new_from_model(G_MENU_MODEL(fresh), i);
    g_menu_append_item(impl_->menubar, item);
    g_object_unref(item);
  }
  g_object_unref(fresh);
}

void* GtkApp::native() const { return impl_->app; }

bool activateRunningCopy(const std::string& id) {
  // A launcher never takes the name: it registers only as the remote of a copy that has it,
  // and its registration fails when none has.
  GtkApplication* launcher = gtk_application_new(id.c_str(), G_APPLICATION_IS_LAUNCHER);
  GApplication* app = G_APPLICATION(launcher);
  bool handedOver = false;
  if (g_application_register(app, nullptr, nullptr) && g_application_get_is_remote(app)) {
    g_application_activate(app);
    if (GDBusConnection* bus = g_application_get_dbus_connection(app)) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    handedOver = true;
  }
  g_object_unref(launcher);
  return handedOver;
}

bool openGtkDisplay() {
  // GtkApplication's start-up initialises GTK again; that finds it done and this display open.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  preferDarkThemeFromTheStart();
  return true;
}

}  // namespace quillet::platform
