/*
 * Builds the pill as one undecorated GTK window and keeps its widgets in step with the PillLook
 * passed to render(). Button clicks reach the owner through handlers_, which each click reads
 * afresh, so setHandlers() may come after construction. A press on the background hands the move
 * to the window manager; configure events and a 100 ms timer then check the pointer until the
 * button is up, and handlers_.moved gets the final position. Signal connections hold raw pointers
 * to this object and its Meter entries, so a widget must be destroyed before the data it draws
 * from.
 */
#include "recording_pill_view.h"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cmath>

namespace quillet::gtk {
namespace {

// Each selector starts at #quillet-pill, the name the constructor gives the window, so other
// windows keep their theme. The class names must match those added in code. The "tnum" feature
// gives digits equal width, which keeps the time label from shifting as it counts.
constexpr const char* css = R"(
#quillet-pill label { color: rgba(255, 255, 255, 0.92); }
#quillet-pill .pill-time { font-size: 13px; font-weight: 600; font-feature-settings: "tnum"; }
#quillet-pill .pill-line { font-size: 12px; color: rgba(255, 255, 255, 0.6); }
#quillet-pill button.pill-command {
  padding: 2px 8px; min-height: 0; min-width: 0; font-size: 11px; color: white;
  background: rgba(255, 255, 255, 0.10); background-image: none; border: none; box-shadow: none;
  border-radius: 6px; text-shadow: none; -gtk-icon-shadow: none;
}
#quillet-pill button.pill-command:hover { background: rgba(255, 255, 255, 0.18); }
#quillet-pill button.pill-command label { color: white; }
#quillet-pill button.pill-stop image { color: #ff453a; }
#quillet-pill button.pill-mascot {
  padding: 0; min-height: 0; min-width: 0; background: none; border: none; box-shadow: none;
}
)";

void addStyle() {
  // The provider applies to the whole screen, so one load serves every pill window of the process.
  static bool added = false;
  if (added) return;
  added = true;
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// Leaves a closed path for the caller to fill or stroke. The radius is cut to half the shorter
// side so that the arcs never overlap: a bar 1 px wide and 4 px high asked for radius 2 gets 0.5.
void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::min({r, w / 2, h / 2});
  // Without a new sub-path, cairo would draw a line from any current point, such as one set for
  // text, to the first arc.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Labels need valid UTF-8: bad sequences show as U+FFFD.
std::string valid(const std::string& text) {
  // GLib allocates a new string even when the text is already valid, so it is copied and then
  // freed. With length -1 the text is read up to its first NUL.
  gchar* v = g_utf8_make_valid(text.c_str(), -1);
  std::string out(v);
  g_free(v);
  return out;
}

void setAccessibleName(GtkWidget* widget, const std::string& name) {
  atk_object_set_name(gtk_widget_get_accessible(widget), name.c_str());
}

void setAccent(cairo_t* cr) {
  const RgbaColor& c = Preferences::accentColor;
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
}

// The pill's mascot, our own: a round ink drop in the accent colour with a feather on top
// and two eyes.
gboolean drawMascot(GtkWidget* widget, cairo_t* cr, gpointer) {
  // The drawing uses a 28 by 28 grid, scaled by the shorter side: an allocation of 56 by 42 gives
  // min(56, 42) / 28 = 1.5.
  const double s = std::min(gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)) / 28.0;
  cairo_scale(cr, s, s);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.85);  // the feather
  cairo_move_to(cr, 14, 9);
  cairo_curve_to(cr, 15, 4, 19, 1.5, 23, 1);
  cairo_curve_to(cr, 22, 5, 19, 8.5, 14, 9);
  cairo_fill(cr);
  setAccent(cr);  // the body
  // The circle's top is at 17 - 9.5 = 7.5, above the feather's root at y = 9, so painting the body
  // second hides the root.
  cairo_arc(cr, 14, 17, 9.5, 0, 2 * M_PI);
  cairo_fill(cr);
  for (double x : {10.5, 17.5}) {  // the eyes
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_arc(cr, x, 16, 2.6, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.12);
    // The pupil's centre is about 0.72 from the eye's centre, and 0.72 + 1.3 = 2.02 stays inside
    // the white's radius of 2.6.
    cairo_arc(cr, x + 0.6, 16.4, 1.3, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  return TRUE;
}

GtkWidget* commandButton(const char* title, const char* icon, const char* style) {
  GtkWidget* button = gtk_button_new_with_label(title);
  gtk_button_set_image(GTK_BUTTON(button), gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_MENU));
  gtk_button_set_image_position(GTK_BUTTON(button), GTK_POS_LEFT);
  // Otherwise the desktop's setting for images in buttons could hide the icon beside a label.
  gtk_button_set_always_show_image(GTK_BUTTON(button), TRUE);
  gtk_widget_set_focus_on_click(button, FALSE);
  gtk_widget_set_can_focus(button, FALSE);
  gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
  GtkStyleContext* context = gtk_widget_get_style_context(button);
  gtk_style_context_add_class(context, "pill-command");
  if (style) gtk_style_context_add_class(context, style);
  return button;
}

// Works only on buttons from commandButton(), since it needs the GtkImage set there; the mascot
// button has none.
void setCommand(GtkWidget* button, const std::string& title, const char* icon) {
  gtk_button_set_label(GTK_BUTTON(button), title.c_str());
  gtk_image_set_from_icon_name(GTK_IMAGE(gtk_button_get_image(GTK_BUTTON(button))), icon, GTK_ICON_SIZE_MENU);
}

// Stores which member to call and the address of the Handlers struct, not a copy of the function.
// A later setHandlers() therefore takes effect without reconnecting, and the struct must outlive
// the button.
void connectClick(GtkWidget* button, std::function<void()> RecordingPillView::Handlers::*handler,
                  RecordingPillView::Handlers* handlers) {
  struct Target {
    std::function<void()> RecordingPillView::Handlers::*handler;
    RecordingPillView::Handlers* handlers;
  };
  // The Target belongs to the connection: GTK runs the deleter when the signal is disconnected or
  // the button is finalized.
  g_signal_connect_data(
      button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
        auto* t = static_cast<Target*>(data);
        // A handler that was not set is an empty std::function, and calling that would throw.
        if (auto& f = t->handlers->*(t->handler)) f();
      }),
      new Target{handler, handlers}, [](gpointer data, GClosure*) { delete static_cast<Target*>(data); },
      GConnectFlags(0));
}

}  // namespace

// Held by unique_ptr so that its address stays fixed while meters_ grows: drawMeter() receives
// that raw address. The area belongs to the meters box, and the fraction is stored as given and
// limited only when drawn.
struct RecordingPillWindow::Meter {
  std::string label;
  double fraction = 0;
  GtkWidget* area = nullptr;
};

RecordingPillWindow::RecordingPillWindow() {
  addStyle();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w_.window = window;
  gtk_widget_set_name(window, "quillet-pill");
  gtk_window_set_title(GTK_WINDOW(window), "Meeting capture");
  setAccessibleName(window, "Meeting capture");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), int(RecordingPill::width), int(RecordingPill::height));
  // A window that can't be resized takes its size from the size request, so the default size alone
  // would not hold it.
  gtk_widget_set_size_request(window, int(RecordingPill::width), int(RecordingPill::height));
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_stick(GTK_WINDOW(window));
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_widget_set_app_paintable(window, TRUE);
  // The visual must be chosen before the window is realized. It supplies the alpha channel that
  // the clear corners in drawBackground() need.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, rgba);
  gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK | GDK_STRUCTURE_MASK);
  g_signal_connect(window, "draw", G_CALLBACK(drawBackground), this);
  g_signal_connect(window, "button-press-event", G_CALLBACK(pressed), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(configured), this);
  // Closing the window only hides it, so the pointers in w_ stay valid and show() can bring it
  // back.
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_margin_top(row, 6);
  gtk_widget_set_margin_bottom(row, 6);
  gtk_widget_set_margin_start(row, 16);
  gtk_widget_set_margin_end(row, 10);
  gtk_container_add(GTK_CONTAINER(window), row);
  // The gap is a margin on the child itself, so a hidden button takes its gap away with it.
  auto add = [row](GtkWidget* child, int gap) {
    gtk_widget_set_margin_start(child, gap);
    gtk_widget_set_valign(child, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(row), child, FALSE, FALSE, 0);
    gtk_widget_show(child);
  };

  w_.dot = gtk_drawing_area_new();
  gtk_widget_set_size_request(w_.dot, 10, 10);
  g_signal_connect(w_.dot, "draw", G_CALLBACK(drawDot), this);
  add(w_.dot, 0);

  w_.time = gtk_label_new("0:00");
  gtk_style_context_add_class(gtk_widget_get_style_context(w_.time), "pill-time");
  add(w_.time, 10);

  w_.mascot = gtk_button_new();
  gtk_button_set_relief(GTK_BUTTON(w_.mascot), GTK_RELIEF_NONE);
  gtk_widget_set_can_focus(w_.mascot, FALSE);
  gtk_style_context_add_class(gtk_widget_get_style_context(w_.mascot), "pill-mascot");
  GtkWidget* face = gtk_drawing_area_new();
  gtk_widget_set_size_request(face, 28, 28);
  g_signal_connect(face, "draw", G_CALLBACK(drawMascot), nullptr);
  gtk_container_add(GTK_CONTAINER(w_.mascot), face);
  gtk_widget_show(face);
  gtk_widget_set_tooltip_text(w_.mascot, "Show Quillet");
  setAccessibleName(w_.mascot, "Show Quillet");
  add(w_.mascot, 10);

  w_.meters = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  add(w_.meters, 4);

  w_.line = gtk_label_new("");
  gtk_label_set_ellipsize(GTK_LABEL(w_.line), PANGO_ELLIPSIZE_END);
  gtk_label_set_single_line_mode(GTK_LABEL(w_.line), TRUE);
  gtk_label_set_xalign(GTK_LABEL(w_.line), 0);
  // It takes the room the other controls leave, and no more.
  gtk_label_set_width_chars(GTK_LABEL(w_.line), 4);
  gtk_label_set_max_width_chars(GTK_LABEL(w_.line), 4);
  gtk_style_context_add_class(gtk_widget_get_style_context(w_.line), "pill-line");
  add(w_.line, 10);
  // Replaces the packing that add() gave: this child alone expands, so it grows when buttons are
  // hidden.
  gtk_box_set_child_packing(GTK_BOX(row), w_.line, TRUE, TRUE, 0, GTK_PACK_START);

  w_.action = commandButton("Keep Going", "media-playback-start-symbolic", nullptr);
  w_.open = commandButton("Transcript", "format-justify-left-symbolic", nullptr);
  w_.pause = commandButton("Pause", "media-playback-pause-symbolic", nullptr);
  w_.stop = commandButton("Stop", "media-playback-stop-symbolic", "pill-stop");
  for (GtkWidget* b : {w_.action, w_.open, w_.pause, w_.stop}) add(b, 10);
  // add() has just shown it; it stays hidden until a look carries an actionTitle.
  gtk_widget_hide(w_.action);
  gtk_widget_show(row);

  connectClick(w_.action, &Handlers::action, &handlers_);
  connectClick(w_.open, &Handlers::open, &handlers_);
  connectClick(w_.pause, &Handlers::pause, &handlers_);
  connectClick(w_.stop, &Handlers::stop, &handlers_);
  connectClick(w_.mascot, &Handlers::mascot, &handlers_);
}

RecordingPillWindow::~RecordingPillWindow() {
  // A timer left running would call dragCheck() with a destroyed object.
  if (dragTimer_) g_source_remove(dragTimer_);
  // GTK keeps its own reference to a toplevel, so it must be destroyed explicitly. handlers_ and
  // meters_ outlive this body, so signals sent while the widgets go still find them.
  gtk_widget_destroy(w_.window);
}

void RecordingPillWindow::setHandlers(Handlers handlers) { handlers_ = std::move(handlers); }

void RecordingPillWindow::render(const PillLook& look) {
  // The dot is painted by hand, so GTK can't tell that its colour changed; it is queued only when
  // the state flips.
  if (paused_ != look.paused) {
    paused_ = look.paused;
    gtk_widget_queue_draw(w_.dot);
  }
  setTime(look.time);
  gtk_label_set_text(GTK_LABEL(w_.line), valid(look.line).c_str());
  setMeters(look.meters);
  // Without a title the old label stays on the button, which is hidden just below.
  if (look.actionTitle) {
    const std::string title = valid(*look.actionTitle);
    gtk_button_set_label(GTK_BUTTON(w_.action), title.c_str());
    setAccessibleName(w_.action, title);
  }
  gtk_widget_set_visible(w_.action, look.actionTitle.has_value());
  gtk_widget_set_visible(w_.open, look.openShown);
  gtk_widget_set_visible(w_.pause, look.pauseShown);
  gtk_widget_set_visible(w_.stop, look.stopShown);
  setCommand(w_.pause, look.pauseTitle, look.resume ? "media-playback-start-symbolic" : "media-playback-pause-symbolic");
}

void RecordingPillWindow::setTime(const std::string& time) { gtk_label_set_text(GTK_LABEL(w_.time), time.c_str()); }

// Widgets are rebuilt only when the number, labels or order of the meters change. New levels for
// "me" and "them" just update two fractions, while the same labels in reverse order rebuild both
// areas.
void RecordingPillWindow::setMeters(const std::vector<PillLook::Meter>& meters) {
  bool same = meters.size() == meters_.size();
  // The size comparison comes first, so meters_[i] is never read past its end.
  for (size_t i = 0; same && i < meters.size(); ++i) same = meters[i].label == meters_[i]->label;
  if (!same) {
    // The areas go before their Meter entries, because the draw handler still points at those.
    for (auto& m : meters_) gtk_widget_destroy(m->area);
    meters_.clear();
    for (const PillLook::Meter& m : meters) {
      auto meter = std::make_unique<Meter>();
      meter->label = m.label;
      meter->area = gtk_drawing_area_new();
      gtk_widget_set_size_request(meter->area, 64, 16);
      setAccessibleName(meter->area, m.label + " level");
      g_signal_connect(meter->area, "draw", G_CALLBACK(drawMeter), meter.get());
      gtk_box_pack_start(GTK_BOX(w_.meters), meter->area, FALSE, FALSE, 0);
      gtk_widget_show(meter->area);
      meters_.push_back(std::move(meter));
    }
  }
  for (size_t i = 0; i < meters.size(); ++i) {
    if (meters_[i]->fraction == meters[i].fraction) continue;
    meters_[i]->fraction = meters[i].fraction;
    gtk_widget_queue_draw(meters_[i]->area);
  }
}

std::vector<PillMonitor> RecordingPillWindow::monitors() const {
  std::vector<PillMonitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area;
    // The work area leaves out panels and docks, and its origin can differ from (0, 0) on a second
    // monitor.
    gdk_monitor_get_workarea(monitor, &area);
    out.push_back({{double(area.x), double(area.y), double(area.width), double(area.height)},
                   bool(gdk_monitor_is_primary(monitor))});
  }
  return out;
}

// True on a Wayland display, where a client can neither set nor read its window's global position.
// The test is made at run time, since one GTK library can hold several backends.
bool RecordingPillWindow::placesItself() const {
#ifdef GDK_WINDOWING_WAYLAND
  return GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default());
#else
  return false;
#endif
}

void RecordingPillWindow::show(std::optional<Point> origin) {
  // Moving before showing lets the window appear in its place. Rounding differs from a plain cast:
  // -10.6 becomes -11, not -10. Without an origin the position is left alone.
  if (origin) gtk_window_move(GTK_WINDOW(w_.window), int(std::lround(origin->x)), int(std::lround(origin->y)));
  gtk_widget_show(w_.window);
  // Showing a visible window does nothing, so the raise is what brings it forward again. The
  // GdkWindow is null until the widget is realized.
  if (GdkWindow* gdk = gtk_widget_get_window(w_.window)) gdk_window_raise(gdk);
}

void RecordingPillWindow::hide() {
  // Drops an unfinished drag: no move is reported for it, and the timer removes itself at its next
  // tick.
  dragging_ = false;
  gtk_widget_hide(w_.window);
}

// This is the widget's own flag, true as soon as show() returns, even if the window is not yet
// mapped.
bool RecordingPillWindow::visible() const { return gtk_widget_get_visible(w_.window); }

gboolean RecordingPillWindow::drawBackground(GtkWidget* widget, cairo_t* cr, gpointer) {
  // A dark, slightly translucent capsule; the corners stay clear where a compositor runs.
  cairo_save(cr);
  // SOURCE replaces the pixels with transparent ones; painting alpha 0 with OVER would leave the
  // old content.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  roundedRect(cr, 0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget), 22);
  cairo_set_source_rgba(cr, 0.11, 0.11, 0.12, 0.9);
  cairo_fill_preserve(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.08);
  // The stroke is centred on the window's edge, so only its inner half pixel is visible.
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  cairo_restore(cr);
  return FALSE;  // the children draw on top
}

gboolean RecordingPillWindow::drawDot(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* self = static_cast<RecordingPillWindow*>(data);
  const double w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  if (self->paused_) {
    cairo_set_source_rgb(cr, 0.56, 0.56, 0.58);
  } else {
    cairo_set_source_rgb(cr, 1.0, 0.23, 0.19);
  }
  cairo_arc(cr, w / 2, h / 2, std::min(w, h) / 2, 0, 2 * M_PI);
  cairo_fill(cr);
  return TRUE;
}

gboolean RecordingPillWindow::drawMeter(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* meter = static_cast<Meter*>(data);
  const double w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  PangoLayout* layout = gtk_widget_create_pango_layout(widget, meter->label.c_str());
  PangoFontDescription* font = pango_font_description_from_string("Sans 9px");
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  int tw = 0, th = 0;
  pango_layout_get_pixel_size(layout, &tw, &th);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.55);
  cairo_move_to(cr, 0, (h - th) / 2);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  // The track starts at 30 px, or after a label that needs more room in this font.
  const double trackX = std::max(30.0, tw + 3.0);
  const double trackY = (h - 4) / 2, trackW = std::max(0.0, w - trackX);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.16);
  roundedRect(cr, trackX, trackY, trackW, 4, 2);
  cairo_fill(cr);
  if (meter->fraction > 0) {
    setAccent(cr);
    // With a 34 px track, a fraction of 0.2 fills 6.8 px and 1.3 fills all 34.
    roundedRect(cr, trackX, trackY, trackW * std::clamp(meter->fraction, 0.0, 1.0), 4, 2);
    cairo_fill(cr);
  }
  return TRUE;
}

gboolean RecordingPillWindow::pressed(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<RecordingPillWindow*>(data);
  // A double click also sends GDK_2BUTTON_PRESS after its plain presses; that extra event must not
  // start another drag.
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  gtk_window_begin_move_drag(GTK_WINDOW(widget), int(event->button), int(event->x_root), int(event->y_root),
                             event->time);
  self->dragging_ = true;
  // The window manager keeps the button's release to itself: look at the button's state
  // after each move, and now and then in case the last move came before the release.
  if (!self->dragTimer_) self->dragTimer_ = g_timeout_add(100, dragCheck, self);
  return TRUE;
}

gboolean RecordingPillWindow::configured(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* self = static_cast<RecordingPillWindow*>(data);
  // Configure events also come from showing or placing the window, which must not count as the end
  // of a drag.
  if (self->dragging_) self->endDragIfReleased();
  return FALSE;
}

// Tests dragging_ twice because endDragIfReleased() may clear it in between. The id is zeroed
// before the source is removed, so the next press starts a new timer and the destructor doesn't
// remove a dead one.
gboolean RecordingPillWindow::dragCheck(gpointer data) {
  auto* self = static_cast<RecordingPillWindow*>(data);
  if (self->dragging_) self->endDragIfReleased();
  if (self->dragging_) return G_SOURCE_CONTINUE;
  self->dragTimer_ = 0;
  return G_SOURCE_REMOVE;
}

void RecordingPillWindow::endDragIfReleased() {
  GdkDisplay* display = gtk_widget_get_display(w_.window);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  GdkModifierType mask = GdkModifierType(0);
  // Only the button mask is wanted; asking through the root window works wherever the pointer is.
  gdk_window_get_device_position(gdk_screen_get_root_window(gtk_widget_get_screen(w_.window)), pointer, nullptr,
                                 nullptr, &mask);
  if (mask & GDK_BUTTON1_MASK) return;
  // Cleared before the handler runs, so a configure event caused by the handler can't report the
  // same drag twice.
  dragging_ = false;
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(w_.window), &x, &y);
  if (handlers_.moved) handlers_.moved(Point{double(x), double(y)});
}

}  // namespace quillet::gtk
