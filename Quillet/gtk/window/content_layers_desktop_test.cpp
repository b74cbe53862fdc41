// The offline view's background under a locale that writes "0,5", on a virtual display: GTK
// reads the colour's CSS (it reads CSS numbers with '.' in every locale) and the cover shows
// the application's navy.
#include <gtest/gtest.h>

#include <cmath>
#include <chrono>
#include <vector>

#include "comma_locale.h"
#include "content_layers.h"
#include "quillet/base/preferences.h"
#include "testing/desktop_view_host.h"

#include <gtk/gtk.h>

namespace quillet::gtk {
namespace {

namespace pt = platform::testing;

TEST(ContentLayersTest, TheOfflineViewIsNavyUnderADecimalCommaLocale) {
  ASSERT_TRUE(pt::startToolkit()) << "no display";
  quillet::testing::CommaLocale comma;  // after GTK set the locale from the environment
  ASSERT_TRUE(comma.active());

  OfflineViewModel model;
  model.show(OfflineReason::no_answer);
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  GtkWidget* cover = createOfflineView(model);
  gtk_container_add(GTK_CONTAINER(window), cover);
  gtk_widget_show_all(window);
  ASSERT_TRUE(pt::spinUntil([&] { return gtk_widget_is_drawable(cover); }));

  GdkRGBA* background = nullptr;
  gtk_style_context_get(gtk_widget_get_style_context(cover), gtk_widget_get_state_flags(cover), "background-color",
                        &background, nullptr);
  ASSERT_NE(background, nullptr);
  const auto& navy = Preferences::backgroundColor;
  EXPECT_NEAR(background->red, navy.red, 0.5 / 255);
  EXPECT_NEAR(background->green, navy.green, 0.5 / 255);
  EXPECT_NEAR(background->blue, navy.blue, 0.5 / 255);
  EXPECT_NEAR(background->alpha, navy.alpha, 0.001);
  gdk_rgba_free(background);

  // And the pixels drawn: the corner of the cover, away from its icon, text and button.
  const std::vector<int> want = {int(std::lround(navy.red * 255)), int(std::lround(navy.green * 255)),
                                 int(std::lround(navy.blue * 255))};
  std::vector<int> corner = {-1, -1, -1};
  EXPECT_TRUE(pt::spinUntil([&] {
    GdkPixbuf* shot = gtk_offscreen_window_get_pixbuf(GTK_OFFSCREEN_WINDOW(window));
    if (!shot) return false;
    const guchar* p = gdk_pixbuf_get_pixels(shot) + 4 * gdk_pixbuf_get_rowstride(shot) + 4 * gdk_pixbuf_get_n_channels(shot);
    corner = {p[0], p[1], p[2]};
    g_object_unref(shot);
    return corner == want;
  }, std::chrono::seconds(10))) << corner[0] << "," << corner[1] << "," << corner[2];

  model.onChange = nullptr;
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace quillet::gtk
