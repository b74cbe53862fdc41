#include "quillet/platform/gtk_application.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <map>
#include <set>

namespace quillet::platform {

namespace {

// A GtkApplicationWindow behind the Window interface. The window manager draws the window
// buttons; a header bar carries title and subtitle.
class GtkAppWindow final : public Window {
 public:
  explicit GtkAppWindow(GtkApplication* app) {
    window_ = GTK_WINDOW(gtk_application_window_new(app));
    g_object_ref_sink(window_);
    // The menu model is offered by the application, never as a bar across the page.
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), FALSE);
    header_ = GTK_HEADER_BAR(gtk_header_bar_new());
    gtk_header_bar_set_show_close_button(header_, TRUE);
    // The application's menus, from a small button beside the window buttons.
    if (GMenuModel* menubar = gtk_application_get_menubar(app)) {
      GtkWidget* button = gtk_menu_button_new();
      // A plain drop-down menu: a popover keeps stale pages when the model changes.
      gtk_menu_button_set_use_popover(GTK_MENU_BUTTON(button), FALSE);
      gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), menubar);
      gtk_button_set_image(GTK_BUTTON(button), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
      gtk_header_bar_pack_end(header_, button);
      gtk_widget_show_all(button);
    }
    gtk_window_set_titlebar(window_, GTK_WIDGET(header_));
    gtk_widget_show(GTK_WIDGET(header_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* w = static_cast<GtkAppWindow*>(self);
                       if (w->events_.shouldClose && !w->events_.shouldClose()) return TRUE;
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                       auto* w = static_cast<GtkAppWindow*>(self);
                       if (gtk_window_is_active(w->window_) && w->events_.becameActive) w->events_.becameActive();
                     }),
                     this);
    g_signal_connect(window_, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                       auto* w = static_cast<GtkAppWindow*>(self);
                       if (e->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
                         w->fullScreen_ = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                         if (w->events_.fullScreenChanged) w->events_.fullScreenChanged(w->fullScreen_);
                       }
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* w = static_cast<GtkAppWindow*>(self);
                       if (w->events_.frameChanged) w->events_.frameChanged();
                       return FALSE;
                     }),
                     this);
  }

  ~GtkAppWindow() override {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (!closed_) gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
  }

  void setEvents(WindowEvents events) override { events_ = std::move(events); }

  void setContent(void* nativeWidget) override {
    if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(window_))) gtk_container_remove(GTK_CONTAINER(window_), old);
    if (nativeWidget) {
      gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(nativeWidget));
      gtk_widget_show(GTK_WIDGET(nativeWidget));
    }
  }

  void setTitle(const std::string& title) override {
    gtk_window_set_title(window_, title.c_str());
    gtk_header_bar_set_title(header_, title.c_str());
  }
  std::string title() const override {
    const char* t = gtk_window_get_title(window_);
    return t ? t : "";
  }
  void setSubtitle(const std::string& subtitle) override {
    gtk_header_bar_set_subtitle(header_, subtitle.empty() ? nullptr : subtitle.c_str());
  }
  // The window manager's buttons stay in the header bar, so the bar stays too.
  void setHeaderShown(bool, int) override {}
  std::optional<ButtonInsets> buttonInsets() const override { return std::nullopt; }

  bool isFullScreen() const override { return fullScreen_; }
  bool isVisible() const override { return !closed_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }
  bool primaryButtonHeld() const override {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!pointer || !gw) return false;
    GdkModifierType mask{};
    gdk_window_get_device_position(gw, pointer, nullptr, nullptr, &mask);
    return (mask & GDK_BUTTON1_MASK) != 0;
  }

  void beginMoveDrag(const ButtonPress& press) override {
    gtk_window_begin_move_drag(window_, press.button, static_cast<int>(press.rootX), static_cast<int>(press.rootY),
                               press.time);
  }
  void minimize() override { gtk_window_iconify(window_); }
  void toggleMaximize() override {
    if (gtk_window_is_maximized(window_)) {
      gtk_window_unmaximize(window_);
    } else {
      gtk_window_maximize(window_);
    }
  }
  void show() override {
    if (closed_) return;
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  }
  void hide() override {
    if (!closed_) gtk_widget_hide(GTK_WIDGET(window_));
  }
  void close() override {
    if (closed_) return;
    closed_ = true;
    gtk_widget_destroy(GTK_WIDGET(window_));
  }

  WindowFrame frame() const override {
    WindowFrame f;
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    f.position = WindowFrame::Position{x, y};
    gtk_window_get_size(window_, &f.width, &f.height);
    return f;
  }
  void setFrame(const WindowFrame& frame) override {
    gtk_window_set_default_size(window_, frame.width, frame.height);
    gtk_window_resize(window_, frame.width, frame.height);
    if (frame.position) gtk_window_move(window_, frame.position->x, frame.position->y);
  }
  void setMinimumSize(int width, int height) override { gtk_widget_set_size_request(GTK_WIDGET(window_), width, height); }
  void center() override { gtk_window_set_position(window_, GTK_WIN_POS_CENTER); }
  void* nativeHandle() override { return closed_ ? nullptr : window_; }

 private:
  GtkWindow* window_ = nullptr;
  GtkHeaderBar* header_ = nullptr;
  WindowEvents events_;
  bool fullScreen_ = false;
  bool closed_ = false;
};

}  // namespace

struct GtkApp::Impl {
  GtkApplication* app = nullptr;
  ApplicationEvents events;
  bool held = false;
  guint signalSources[2] = {0, 0};
  GMenu* menubar = g_menu_new();  // one model for the application and every window's button
  std::set<std::string> menuActions;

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
        g_menu_append_submenu(section, n.label.c_str(), G_MENU_MODEL(sub));
        g_object_unref(sub);
      } else if (!n.hidden) {
        const std::string detailed = "app." + n.action;
        GMenuItem* item = g_menu_item_new(n.label.c_str(), detailed.c_str());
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
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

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
}

GtkApp::~GtkApp() {
  for (guint& source : impl_->signalSources) {
    if (source) g_source_remove(source);
    source = 0;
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

std::unique_ptr<Window> GtkApp::createWindow() { return std::make_unique<GtkAppWindow>(impl_->app); }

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

}  // namespace quillet::platform
