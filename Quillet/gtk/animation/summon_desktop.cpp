/*
 * Connects the platform-neutral animator to GTK 3 and GDK. The host answers from GDK's current
 * state on every call and caches nothing, so a compositor that starts or stops counts from the
 * next query on. It gives out overlays only where they can be transparent and otherwise returns
 * null. The window wrapper holds a reference to its toplevel, reports where it is, shown or
 * hidden, and renders its widgets into a pixel copy that no longer depends on GTK.
 */
#include "summon_desktop.h"

#include <gdk/gdkx.h>

#include <algorithm>

#include "summon_overlay.h"

namespace quillet::gtk {

namespace {

// Without a compositor or an alpha visual, the clear parts of an overlay would cover the monitor
// instead of showing the desktop.
bool canHostOverlays(GdkScreen* screen) {
  if (!screen) return false;
  GdkDisplay* display = gdk_screen_get_display(screen);
  return display && GDK_IS_X11_DISPLAY(display) && gdk_screen_is_composited(screen) &&
         gdk_screen_get_rgba_visual(screen) != nullptr;
}

}  // namespace

std::vector<Monitor> GtkSummonHost::monitors() const {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (!m) continue;
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    // GDK gives geometry in application pixels with the scale apart: a panel 2560 pixels wide at
    // scale 2 comes out as 1280 and 2.
    out.push_back({{double(g.x), double(g.y), double(g.width), double(g.height)}, double(gdk_monitor_get_scale_factor(m))});
  }
  return out;
}

std::optional<size_t> GtkSummonHost::primaryMonitor() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n && primary; ++i)
    if (gdk_display_get_monitor(display, i) == primary) return size_t(i);
  return std::nullopt;
}

bool GtkSummonHost::reducedMotion() const {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  // Starts as TRUE so that motion counts as reduced only when the setting says so.
  gboolean animations = TRUE;
  g_object_get(settings, "gtk-enable-animations", &animations, nullptr);
  return !animations;
}

// Asks less than an overlay does: fading an existing window needs neither X11 nor an RGBA visual
// here.
bool GtkSummonHost::canFade() const {
  GdkScreen* screen = gdk_screen_get_default();
  return screen && gdk_screen_is_composited(screen);
}

std::unique_ptr<SummonOverlay> GtkSummonHost::makeOverlay(const Monitor& monitor,
                                                          std::shared_ptr<const OrigamiStage> stage,
                                                          platform::Duration start) {
  if (!canHostOverlays(gdk_screen_get_default()) || monitor.frame.empty() || !monitor.frame.finite()) return nullptr;
  // The overlay keeps a reference to the clock, so the clock must outlive both this host and the
  // overlays it makes.
  return std::make_unique<SummonOverlayWindow>(monitor, std::move(stage), start, clock_);
}

GtkSummonWindow::GtkSummonWindow(GtkWindow* window) : window_(GTK_WINDOW(g_object_ref(window))) {}

GtkSummonWindow::~GtkSummonWindow() { g_object_unref(window_); }

anim::Rect GtkSummonWindow::frame() const {
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_));
  int x = 0, y = 0, width = 0, height = 0;
  // A shown window is measured through its GDK window, in root coordinates. A hidden one, as
  // before a summon, falls back on the position and size GTK remembers.
  if (w && gtk_widget_get_visible(GTK_WIDGET(window_))) {
    gdk_window_get_origin(w, &x, &y);
    width = gdk_window_get_width(w);
    height = gdk_window_get_height(w);
  } else {
    gtk_window_get_position(window_, &x, &y);
    gtk_window_get_size(window_, &width, &height);
  }
  return {double(x), double(y), double(width), double(height)};
}

double GtkSummonWindow::opacity() const { return gtk_widget_get_opacity(GTK_WIDGET(window_)); }

void GtkSummonWindow::setOpacity(double value) { gtk_widget_set_opacity(GTK_WIDGET(window_), std::clamp(value, 0.0, 1.0)); }

void GtkSummonWindow::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

void GtkSummonWindow::present() {
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

std::shared_ptr<const anim::Snapshot> GtkSummonWindow::snapshot() {
  GtkWidget* widget = GTK_WIDGET(window_);
  // An unrealized window, or one without an area, gives null, which callers must expect.
  if (!gtk_widget_get_realized(widget)) return nullptr;
  int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
  int scale = gtk_widget_get_scale_factor(widget);
  if (width <= 0 || height <= 0 || scale <= 0) return nullptr;
  // The surface holds device pixels: 800 x 500 at scale 2 needs 1600 x 1000. The device scale set
  // below lets the widgets still draw in their own units.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_surface_set_device_scale(surface, scale, scale);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(widget, cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  auto snap = std::make_shared<anim::Snapshot>();
  snap->width = cairo_image_surface_get_width(surface);
  snap->height = cairo_image_surface_get_height(surface);
  snap->stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  // Whole rows are copied, padding included, so the stride stays valid. This must happen before
  // the surface and its memory go.
  snap->pixels.assign(data, data + size_t(snap->stride) * size_t(snap->height));
  cairo_surface_destroy(surface);
  return snap;
}

}  // namespace quillet::gtk
