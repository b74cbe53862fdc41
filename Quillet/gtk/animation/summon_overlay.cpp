/*
 * Plays a prepared stage in a transparent popup that covers one monitor. Each frame-clock tick
 * turns the time elapsed since the start into a scene, works out which area changed and queues
 * only that for redraw; the draw handler then clears the area and paints the stored scene. Scenes
 * depend on the clock and not on the number of ticks, so a late tick skips ahead instead of
 * slowing the flight.
 */
#include "summon_overlay.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quillet::gtk {

namespace {

double secondsSince(platform::Duration start, platform::Duration now) {
  return std::chrono::duration<double>(now - start).count();
}

}  // namespace

SummonOverlayWindow::SummonOverlayWindow(const Monitor& monitor, std::shared_ptr<const OrigamiStage> stage,
                                         platform::Duration start, const platform::Clock& clock)
    : monitor_(monitor), stage_(std::move(stage)), start_(start), clock_(clock), painter_(monitor.frame.height) {
  window_ = gtk_window_new(GTK_WINDOW_POPUP);
  // This reference is the overlay's own; close() gives it back after destroying the widget.
  g_object_ref_sink(window_);
  GdkScreen* screen = gtk_widget_get_screen(window_);
  // The visual must be chosen before the window is realized below, since the X window is created
  // with it.
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
  // Keeps GTK from painting the theme's background behind the scene.
  gtk_widget_set_app_paintable(window_, TRUE);
  gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
  gtk_window_move(GTK_WINDOW(window_), int(std::lround(monitor.frame.x)), int(std::lround(monitor.frame.y)));
  int w = std::max(1, int(std::lround(monitor.frame.width))), h = std::max(1, int(std::lround(monitor.frame.height)));
  gtk_widget_set_size_request(window_, w, h);
  gtk_window_resize(GTK_WINDOW(window_), w, h);
  g_signal_connect(window_, "draw", G_CALLBACK(onDraw), this);
  gtk_widget_realize(window_);
  // Clicks and keys go through to whatever lies below.
  cairo_region_t* none = cairo_region_create();
  gtk_widget_input_shape_combine_region(window_, none);
  cairo_region_destroy(none);
  tick_ = gtk_widget_add_tick_callback(window_, onTick, this, nullptr);
}

SummonOverlayWindow::~SummonOverlayWindow() { close(); }

bool SummonOverlayWindow::show() {
  if (!window_) return false;
  // Also fills `scene_` before the first draw, which would otherwise paint an empty one.
  advance();  // the flight is built by now: the first frame shows it
  gtk_widget_show(window_);
  if (GdkWindow* w = gtk_widget_get_window(window_)) gdk_window_raise(w);
  return gtk_widget_get_visible(window_);
}

void SummonOverlayWindow::close() {
  // Makes a second call harmless, such as the destructor's after an explicit close().
  if (!window_) return;
  if (tick_) gtk_widget_remove_tick_callback(window_, tick_);
  tick_ = 0;
  // The callbacks hold a bare `this`, so they are removed before the widget is destroyed.
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  window_ = nullptr;
  stage_.reset();
  scene_ = {};
}

double SummonOverlayWindow::opacity() const { return window_ ? gtk_widget_get_opacity(window_) : 0; }

void SummonOverlayWindow::setOpacity(double value) {
  if (window_) gtk_widget_set_opacity(window_, std::clamp(value, 0.0, 1.0));
}

void SummonOverlayWindow::advance() {
  if (!stage_) return;
  scene_ = stage_->sceneAt(secondsSince(start_, clock_.uptime()));
  anim::Rect now = painter_.bounds(scene_);
  // The old area is included so that what the scene has left gets cleared: a fish moving from x
  // 100 to 300 needs both places redrawn. When both are empty, nothing is queued.
  anim::Rect damage = now.united(drawn_);
  drawn_ = now;
  if (!damage.empty() && window_)
    gtk_widget_queue_draw_area(window_, int(damage.x), int(damage.y), int(std::ceil(damage.width)),
                               int(std::ceil(damage.height)));
}

gboolean SummonOverlayWindow::onTick(GtkWidget*, GdkFrameClock*, gpointer self) {
  static_cast<SummonOverlayWindow*>(self)->advance();
  return G_SOURCE_CONTINUE;
}

gboolean SummonOverlayWindow::onDraw(GtkWidget*, cairo_t* cr, gpointer self) {
  auto* overlay = static_cast<SummonOverlayWindow*>(self);
  // GTK has clipped to the invalidated area: clear it, then draw the scene over it.
  cairo_save(cr);
  // SOURCE replaces pixels, whereas painting a clear colour with the default OVER would change
  // nothing. The restore brings OVER back for the scene.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  overlay->painter_.draw(cr, overlay->scene_);
  ++overlay->frames_;
  // TRUE ends the signal here, so GTK's own drawing does not follow.
  return TRUE;
}

}  // namespace quillet::gtk
