// Window on a GtkWindow with client-side decorations. The title bar is an empty widget, so no
// bar runs across the content; the window buttons that "gtk-decoration-layout" names sit in
// small overlays at the top corners, over the content, and a header strip with title and
// subtitle shows above the content while the page does not draw its own header. In full
// screen the strip and the buttons hide until the pointer reaches the top edge of the screen.
#include <gtk/gtk.h>

#include <memory>
#include <sstream>
#include <vector>

#include "quillet/platform/focus_behind_grab.h"
#include "quillet/platform/gtk_desktop.h"
#include "quillet/platform/header_reveal.h"
#include "x11_focus_watch.h"

namespace quillet::platform {

namespace {

constexpr int kOverlayMargin = 6;
constexpr guint kRevealWatchMs = 100;
constexpr const char* kContentOverlayKey = "quillet-content-overlay";

class GtkAppWindow final : public Window {
 public:
  explicit GtkAppWindow(GtkApplication* app) {
    if (app) {
      window_ = GTK_WINDOW(gtk_application_window_new(app));
      // The menus are the application's, never a bar across the page.
      gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), FALSE);
      menu_ = gtk_application_get_menubar(app);
    } else {
      window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    }
    g_object_ref(window_);
    // A global shortcut's key grab takes the focus for as long as the key is down: the
    // window counts as active through it (isActive).
    focusWatch_ = std::make_unique<X11FocusWatch>(
        window_, [this](bool in, FocusMode mode, FocusDetail detail) { focus_.focusChanged(in, mode, detail); });
    GtkWidget* emptyTitlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(emptyTitlebar, -1, 0);
    gtk_window_set_titlebar(window_, emptyTitlebar);

    overlay_ = gtk_overlay_new();
    column_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    header_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_valign(header_, GTK_ALIGN_CENTER);
    title_ = gtk_label_new("");
    subtitle_ = gtk_label_new("");
    gtk_style_context_add_class(gtk_widget_get_style_context(title_), "title");
    gtk_style_context_add_class(gtk_widget_get_style_context(subtitle_), "dim-label");
    GtkWidget* headerBox = gtk_event_box_new();
    gtk_box_pack_start(GTK_BOX(header_), title_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(header_), subtitle_, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(headerBox), header_);
    headerStrip_ = headerBox;
    gtk_box_pack_start(GTK_BOX(column_), headerStrip_, FALSE, FALSE, 0);
    // The content and the layers over it (offline view, download bar), below the header.
    content_ = gtk_overlay_new();
    gtk_box_pack_start(GTK_BOX(column_), content_, TRUE, TRUE, 0);
    g_object_set_data(G_OBJECT(window_), kContentOverlayKey, content_);
    gtk_container_add(GTK_CONTAINER(overlay_), column_);
    gtk_container_add(GTK_CONTAINER(window_), overlay_);
    g_signal_connect(headerStrip_, "button-press-event", G_CALLBACK(headerPressed), this);

    buildButtons();
    g_signal_connect(window_, "delete-event", G_CALLBACK(deleteEvent), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(destroyed), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(stateEvent), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(configureEvent), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(activeChanged), this);
    // The pointer over any part of the window, before the part under it sees it.
    gtk_widget_add_events(GTK_WIDGET(window_), GDK_POINTER_MOTION_MASK);
    pointerWatch_ = gtk_event_controller_motion_new(GTK_WIDGET(window_));
    gtk_event_controller_set_propagation_phase(pointerWatch_, GTK_PHASE_CAPTURE);
    g_signal_connect(pointerWatch_, "motion", G_CALLBACK(pointerMoved), this);
    g_signal_connect_after(window_, "draw", G_CALLBACK(drawn), this);
    gtk_widget_show_all(overlay_);
  }

  ~GtkAppWindow() override {
    stopWaitingForFrame();
    forgetMenuAndFocus();
    if (window_) {
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(GTK_WIDGET(window_));
      g_object_unref(window_);
    }
  }

  void setEvents(WindowEvents events) override { events_ = std::move(events); }

  void setContent(void* nativeWidget) override {
    if (!window_ || !nativeWidget) return;
    GtkWidget* widget = static_cast<GtkWidget*>(nativeWidget);
    if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(content_)); old && old != widget) {
      gtk_container_remove(GTK_CONTAINER(content_), old);
    }
    if (GtkWidget* parent = gtk_widget_get_parent(widget); parent && parent != content_) {
      gtk_container_remove(GTK_CONTAINER(parent), widget);
    }
    if (!gtk_widget_get_parent(widget)) gtk_container_add(GTK_CONTAINER(content_), widget);
    gtk_widget_show(widget);
  }


  void setTitle(const std::string& title) override {
    if (!window_) return;
    gtk_window_set_title(window_, title.c_str());
    gtk_label_set_text(GTK_LABEL(title_), title.c_str());
  }
  std::string title() const override {
    const char* t = window_ ? gtk_window_get_title(window_) : nullptr;
    return t ? t : "";
  }
  void setSubtitle(const std::string& subtitle) override {
    if (!window_) return;
    gtk_label_set_text(GTK_LABEL(subtitle_), subtitle.c_str());
    gtk_widget_set_visible(subtitle_, !subtitle.empty());
  }
  void setHeaderShown(bool shown, int height) override {
    if (!window_) return;
    gtk_widget_set_size_request(headerStrip_, -1, height);
    headerWanted_ = shown;
    reveal_.setHeight(height);
    applyHeader();
  }

  std::optional<ButtonInsets> buttonInsets() const override {
    if (!window_ || !gtk_widget_get_realized(GTK_WIDGET(window_))) return std::nullopt;
    auto width = [](GtkWidget* box) -> double {
      if (!gtk_widget_get_visible(box)) return 0;
      GtkAllocation a;
      gtk_widget_get_allocation(box, &a);
      return a.width > 1 ? a.width + kOverlayMargin : 0;
    };
    return ButtonInsets{width(leading_), width(trailing_)};
  }

  bool isFullScreen() const override { return fullScreen_; }
  bool isVisible() const override { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }
  bool isMaximized() const override { return inState(GDK_WINDOW_STATE_MAXIMIZED); }
  bool isActive() const override { return window_ && focus_.isActive(gtk_window_is_active(window_)); }
  bool isMinimized() const override { return inState(GDK_WINDOW_STATE_ICONIFIED); }

  bool primaryButtonHeld() const override {
    if (!window_) return false;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(GTK_WIDGET(window_)));
    if (!pointer || !root) return false;
    GdkModifierType mask = GdkModifierType(0);
    gdk_device_get_state(pointer, root, nullptr, &mask);
    return (mask & GDK_BUTTON1_MASK) != 0;
  }

  void beginMoveDrag(const ButtonPress& press) override {
    if (!window_) return;
    gtk_window_begin_move_drag(window_, press.button, static_cast<int>(press.rootX), static_cast<int>(press.rootY),
                               press.time);
  }
  void minimize() override {
    if (window_) gtk_window_iconify(window_);
  }
  void toggleMaximize() override {
    if (!window_) return;
    if (gtk_window_is_maximized(window_)) {
      gtk_window_unmaximize(window_);
    } else {
      gtk_window_maximize(window_);
    }
  }
  void setFullScreen(bool full) override {
    if (!window_) return;
    if (full) {
      gtk_window_fullscreen(window_);
    } else {
      gtk_window_unfullscreen(window_);
    }
  }
  void presentAt(uint32_t eventTime) override {
    if (window_) gtk_window_present_with_time(window_, eventTime);
  }
  void show() override {
    if (window_) gtk_window_present(window_);
  }
  void hide() override {
    focus_.forget();
    if (window_) gtk_widget_hide(GTK_WIDGET(window_));
  }
  void openMenu() override {
    if (!window_ || !menuButton_) return;
    reveal_.setMenuOpen(true);
    applyHeader();
    // A button that has just come back shows once it has its place: open it then.
    if (gtk_widget_get_mapped(menuButton_)) {
      popUpMenu();
    } else {
      menuWaiting_ = true;
    }
  }
  void whenFirstDrawn(std::function<void()> done) override {
    if (!window_) return;
    firstFrameWaiters_.push_back(std::move(done));
    if (drawn_ || !gtk_widget_get_visible(GTK_WIDGET(window_))) {
      runWaitersSoon();
    } else if (!frameTimeout_) {
      frameTimeout_ = g_timeout_add(kFirstFrameWaitMs, +[](gpointer data) -> gboolean {
        auto* self = static_cast<GtkAppWindow*>(data);
        self->frameTimeout_ = 0;
        self->runWaiters();
        return G_SOURCE_REMOVE;
      }, this);
    }
  }
  void close() override {
    stopWaitingForFrame();
    firstFrameWaiters_.clear();
    forgetMenuAndFocus();
    if (!window_) return;
    GtkWindow* w = window_;
    g_signal_handlers_disconnect_by_data(w, this);
    window_ = nullptr;
    gtk_widget_destroy(GTK_WIDGET(w));
    g_object_unref(w);
  }

  std::optional<ScreenRect> pointerWorkArea() const override {
    if (!window_) return std::nullopt;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    GdkScreen* screen = nullptr;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, &screen, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    if (!monitor) return std::nullopt;
    GdkRectangle geometry, area;
    gdk_monitor_get_geometry(monitor, &geometry);
    // The nearest monitor is answered for a point on none: the pointer must lie on it.
    if (x < geometry.x || y < geometry.y || x >= geometry.x + geometry.width || y >= geometry.y + geometry.height)
      return std::nullopt;
    gdk_monitor_get_workarea(monitor, &area);
    return ScreenRect{area.x, area.y, area.width, area.height};
  }
  WindowFrame frame() const override {
    WindowFrame f;
    if (!window_) return f;
    gtk_window_get_size(window_, &f.width, &f.height);
    if (positionKnown()) {
      WindowFrame::Position p;
      gtk_window_get_position(window_, &p.x, &p.y);
      f.position = p;
    }
    return f;
  }
  void setFrame(const WindowFrame& frame) override {
    if (!window_) return;
    gtk_window_set_default_size(window_, frame.width, frame.height);
    gtk_window_resize(window_, frame.width, frame.height);
    if (frame.position && positionKnown()) gtk_window_move(window_, frame.position->x, frame.position->y);
  }
  void setMinimumSize(int width, int height) override {
    if (window_) gtk_widget_set_size_request(GTK_WIDGET(window_), width, height);
  }
  void center() override {
    if (window_) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  }
  void* nativeHandle() override { return window_; }

 private:
  // GDK's state of the window: GtkWindow takes in a change only after its window-state-event
  // handlers (the one that tells the owner among them) have run.
  bool inState(GdkWindowState state) const {
    GdkWindow* w = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
    return w && (gdk_window_get_state(w) & state) != 0;
  }

  // Wayland tells no window its position.
  bool positionKnown() const {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    return g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkX11Display") == 0;
  }

  void buildButtons() {
    gchar* layout = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-decoration-layout", &layout, nullptr);
    std::string text = layout ? layout : "menu:minimize,maximize,close";
    g_free(layout);
    const size_t colon = text.find(':');
    std::string leading = text.substr(0, colon);
    std::string trailing = colon == std::string::npos ? "" : text.substr(colon + 1);
    // The menu button goes where the layout puts the window menu, else first on the right.
    if (menu_ && ("," + leading + "," + trailing + ",").find(",menu,") == std::string::npos) {
      trailing = "menu," + trailing;
    }
    leading_ = buttonGroup(leading, GTK_ALIGN_START);
    trailing_ = buttonGroup(trailing, GTK_ALIGN_END);
  }

  GtkWidget* buttonGroup(const std::string& names, GtkAlign side) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    gtk_widget_set_halign(box, side);
    gtk_widget_set_valign(box, GTK_ALIGN_START);
    gtk_widget_set_margin_top(box, kOverlayMargin);
    gtk_widget_set_margin_start(box, kOverlayMargin);
    gtk_widget_set_margin_end(box, kOverlayMargin);
    std::stringstream in(names);
    std::string name;
    int count = 0;
    while (std::getline(in, name, ',')) {
      if (name == "menu" && menu_) {
        gtk_box_pack_start(GTK_BOX(box), menuButton(), FALSE, FALSE, 0);
        ++count;
        continue;
      }
      const char* icon = name == "minimize"   ? "window-minimize-symbolic"
                         : name == "maximize" ? "window-maximize-symbolic"
                         : name == "close"    ? "window-close-symbolic"
                                              : nullptr;
      if (!icon) continue;  // "icon", "appmenu", a menu without menus: nothing to show here
      GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_MENU);
      gtk_style_context_add_class(gtk_widget_get_style_context(button), "titlebutton");
      gtk_style_context_add_class(gtk_widget_get_style_context(button), "circular");
      g_object_set_data_full(G_OBJECT(button), "quillet-action", g_strdup(name.c_str()), g_free);
      g_signal_connect(button, "clicked", G_CALLBACK(buttonClicked), this);
      gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
      ++count;
    }
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), box);
    gtk_widget_set_no_show_all(box, count == 0);
    return box;
  }

  GtkWidget* menuButton() {
    GtkWidget* button = gtk_menu_button_new();
    menuButton_ = button;
    g_signal_connect(button, "toggled", G_CALLBACK(menuToggled), this);
    g_signal_connect_after(button, "size-allocate", G_CALLBACK(menuPlaced), this);
    // A plain drop-down menu: a popover keeps stale pages when the model changes.
    gtk_menu_button_set_use_popover(GTK_MENU_BUTTON(button), FALSE);
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), menu_);
    gtk_button_set_image(GTK_BUTTON(button), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_MENU));
    gtk_widget_set_tooltip_text(button, "Menu");
    gtk_style_context_add_class(gtk_widget_get_style_context(button), "titlebutton");
    gtk_style_context_add_class(gtk_widget_get_style_context(button), "circular");
    return button;
  }

  // The header in full screen: shown while the pointer or the menu brings it down.
  void applyHeader() {
    const bool shown = reveal_.shown();
    gtk_widget_set_visible(headerStrip_, headerWanted_ && shown);
    for (GtkWidget* box : {leading_, trailing_}) {
      if (box && !gtk_widget_get_no_show_all(box)) gtk_widget_set_visible(box, shown);
    }
    // While the header is down in full screen, the pointer is looked at until it leaves:
    // GDK does not tell every move off the header's own parts to the window.
    if (fullScreen_ && shown && !revealWatch_) {
      revealWatch_ = g_timeout_add(kRevealWatchMs, +[](gpointer data) -> gboolean {
        auto* self = static_cast<GtkAppWindow*>(data);
        self->reveal_.pointerMoved(self->pointerHeight());
        if (self->fullScreen_ && self->reveal_.shown()) return G_SOURCE_CONTINUE;
        self->revealWatch_ = 0;
        self->applyHeader();
        return G_SOURCE_REMOVE;
      }, this);
    } else if (!(fullScreen_ && shown) && revealWatch_) {
      g_source_remove(revealWatch_);
      revealWatch_ = 0;
    }
  }

  // Before the window goes: nothing may reach the menu button or watch the focus or the
  // pointer after.
  void forgetMenuAndFocus() {
    if (menuIdle_) g_source_remove(menuIdle_);
    menuIdle_ = 0;
    menuWaiting_ = false;
    if (menuButton_) g_signal_handlers_disconnect_by_data(menuButton_, this);
    menuButton_ = nullptr;
    if (revealWatch_) g_source_remove(revealWatch_);
    revealWatch_ = 0;
    focusWatch_.reset();
    if (pointerWatch_) {
      g_signal_handlers_disconnect_by_data(pointerWatch_, this);
      g_object_unref(pointerWatch_);
    }
    pointerWatch_ = nullptr;
  }

  void popUpMenu() {
    menuWaiting_ = false;
    if (menuButton_) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(menuButton_), TRUE);
  }
  static void menuPlaced(GtkWidget*, GdkRectangle*, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    if (!self->menuWaiting_ || self->menuIdle_) return;
    self->menuIdle_ = g_idle_add(+[](gpointer d) -> gboolean {
      auto* me = static_cast<GtkAppWindow*>(d);
      me->menuIdle_ = 0;
      if (me->menuWaiting_) me->popUpMenu();
      return G_SOURCE_REMOVE;
    }, self);
  }
  static void menuToggled(GtkToggleButton* button, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    const bool open = gtk_toggle_button_get_active(button);
    self->reveal_.setMenuOpen(open);
    // Closed: the header stays only where the pointer is now.
    if (!open) self->reveal_.pointerMoved(self->pointerHeight());
    self->applyHeader();
  }

  // The pointer's height below the window's top; none when it is not over the window.
  std::optional<double> pointerHeight() const {
    GdkWindow* own = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
    GdkSeat* seat = own ? gdk_display_get_default_seat(gdk_window_get_display(own)) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    double x = 0, y = 0;
    gdk_window_get_device_position_double(own, pointer, &x, &y, nullptr);
    if (x < 0 || y < 0 || x >= gdk_window_get_width(own) || y >= gdk_window_get_height(own)) return std::nullopt;
    return y;
  }

  // In full screen, every movement of the pointer over the window, whichever part is under
  // it. The coordinates given are those of the part's own window: the event's are taken up
  // to the toplevel, by the positions GDK keeps.
  static void pointerMoved(GtkEventControllerMotion*, double, double, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    if (!self->fullScreen_ || !self->window_) return;
    GdkEvent* event = gtk_get_current_event();
    if (!event) return;
    GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(self->window_));
    GdkWindow* w = event->any.window;
    double x = 0, y = 0;
    const bool located = gdk_event_get_coords(event, &x, &y);
    while (located && w && w != own) {
      gdk_window_coords_to_parent(w, x, y, &x, &y);
      w = gdk_window_get_effective_parent(w);
    }
    gdk_event_free(event);
    if (!located || !w) return;
    const bool before = self->reveal_.shown();
    self->reveal_.pointerMoved(y);
    if (self->reveal_.shown() != before) self->applyHeader();
  }

  static void buttonClicked(GtkButton* button, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    const std::string action = static_cast<const char*>(g_object_get_data(G_OBJECT(button), "quillet-action"));
    if (action == "minimize") {
      if (self->events_.minimizeRequested) {
        self->events_.minimizeRequested();
      } else {
        self->minimize();
      }
    } else if (action == "maximize") {
      self->toggleMaximize();
    } else if (action == "close" && self->window_) {
      gtk_window_close(self->window_);
    }
  }

  static gboolean headerPressed(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    if (!self->window_ || event->button != 1) return FALSE;
    if (event->type == GDK_2BUTTON_PRESS) {
      self->toggleMaximize();
    } else if (event->type == GDK_BUTTON_PRESS) {
      gtk_window_begin_move_drag(self->window_, 1, int(event->x_root), int(event->y_root), event->time);
    }
    return TRUE;
  }

  static gboolean deleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    if (self->events_.shouldClose && !self->events_.shouldClose()) return TRUE;  // kept
    return FALSE;
  }
  static void destroyed(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    g_signal_handlers_disconnect_by_data(widget, self);
    self->forgetMenuAndFocus();
    self->stopWaitingForFrame();
    self->firstFrameWaiters_.clear();
    if (self->window_) g_object_unref(self->window_);
    self->window_ = nullptr;
  }
  static gboolean stateEvent(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
      self->fullScreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      self->reveal_.setFullScreen(self->fullScreen_);
      self->applyHeader();
      if (self->events_.fullScreenChanged) self->events_.fullScreenChanged(self->fullScreen_);
    }
    if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
      const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
      if (self->events_.maximizedChanged) self->events_.maximizedChanged(maximized);
    }
    return FALSE;
  }
  static gboolean configureEvent(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    if (self->events_.frameChanged) self->events_.frameChanged();
    return FALSE;
  }
  // The window's first frame: what waits for it runs once the frame is painted and flushed
  // (an idle after the paint).
  static gboolean drawn(GtkWidget*, cairo_t*, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    if (!self->drawn_) {
      self->drawn_ = true;
      if (!self->firstFrameWaiters_.empty()) self->runWaitersSoon();
    }
    return FALSE;
  }
  void runWaitersSoon() {
    if (waitersIdle_) return;
    waitersIdle_ = g_idle_add(+[](gpointer data) -> gboolean {
      auto* self = static_cast<GtkAppWindow*>(data);
      self->waitersIdle_ = 0;
      self->runWaiters();
      return G_SOURCE_REMOVE;
    }, this);
  }
  void runWaiters() {
    stopWaitingForFrame();
    auto waiting = std::move(firstFrameWaiters_);
    firstFrameWaiters_.clear();
    for (auto& done : waiting) done();
  }
  void stopWaitingForFrame() {
    if (frameTimeout_) g_source_remove(frameTimeout_);
    if (waitersIdle_) g_source_remove(waitersIdle_);
    frameTimeout_ = waitersIdle_ = 0;
  }

  static void activeChanged(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    if (self->window_ && gtk_window_is_active(self->window_) && self->events_.becameActive) self->events_.becameActive();
  }

  GtkWindow* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* column_ = nullptr;
  GtkWidget* content_ = nullptr;
  GMenuModel* menu_ = nullptr;  // the application's menus; owned by the application
  GtkWidget* header_ = nullptr;
  GtkWidget* headerStrip_ = nullptr;
  GtkWidget* title_ = nullptr;
  GtkWidget* subtitle_ = nullptr;
  GtkWidget* leading_ = nullptr;
  GtkWidget* trailing_ = nullptr;
  GtkWidget* menuButton_ = nullptr;
  bool menuWaiting_ = false;  // asked to open while the button was not on the screen yet
  guint menuIdle_ = 0;        // source that opens the menu once the button has its place
  bool headerWanted_ = true;  // the strip shows (out of full screen) while the page has no header
  HeaderReveal reveal_{0};
  FocusBehindGrab focus_;
  std::unique_ptr<X11FocusWatch> focusWatch_;
  GtkEventController* pointerWatch_ = nullptr;  // the pointer's moves over the window
  guint revealWatch_ = 0;  // source that looks at the pointer while the header is down in full screen
  WindowEvents events_;
  bool fullScreen_ = false;
  bool drawn_ = false;  // the window has painted a frame
  std::vector<std::function<void()>> firstFrameWaiters_;
  guint frameTimeout_ = 0;  // source that stops waiting for a frame that does not come
  guint waitersIdle_ = 0;   // source that runs the waiters after the frame
};

}  // namespace

std::unique_ptr<Window> createGtkWindow(void* application) {
  return std::make_unique<GtkAppWindow>(application ? GTK_APPLICATION(application) : nullptr);
}

void* windowOverlay(Window& window) {
  auto* w = static_cast<GtkWindow*>(window.nativeHandle());
  return w ? g_object_get_data(G_OBJECT(w), kContentOverlayKey) : nullptr;
}

}  // namespace quillet::platform
