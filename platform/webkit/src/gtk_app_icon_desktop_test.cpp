// The application's icon on a real display: the window manager is given it for every new
// window (_NET_WM_ICON), and the about window shows it as its logo, whether it comes from
// the files of an installed copy or the build tree, or from the icon theme.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quillet/platform/webkit_engine.h"
#include "testing/desktop_view_host.h"
#include "testing/temp_folder.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;
namespace pt = testing;

// An icon name no theme has.
std::string uniqueName(const char* what) { return std::string("com.quillet.test.") + what + std::to_string(getpid()); }

void writePng(const fs::path& file, int size) {
  fs::create_directories(file.parent_path());
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  gdk_pixbuf_fill(pixbuf, 0xf0906aff);
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr)) << file;
  g_object_unref(pixbuf);
}

// The sizes of the icons that a new toplevel window hands the window manager.
std::vector<int> windowManagerIconSizes() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_realize(window);
  GdkAtom type = nullptr;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  std::vector<int> sizes;
  if (gdk_property_get(gtk_widget_get_window(window), gdk_atom_intern_static_string("_NET_WM_ICON"),
                       gdk_atom_intern_static_string("CARDINAL"), 0, 1 << 22, FALSE, &type, &format, &length,
                       &data)) {
    // 32-bit items arrive as longs: width, height, then width × height pixels, per icon.
    const auto* items = reinterpret_cast<const long*>(data);
    const size_t count = static_cast<size_t>(length) / sizeof(long);
    for (size_t i = 0; i + 1 < count;) {
      sizes.push_back(static_cast<int>(items[i]));
      i += 2 + static_cast<size_t>(items[i]) * static_cast<size_t>(items[i + 1]);
    }
    g_free(data);
  }
  gtk_widget_destroy(window);
  return sizes;
}

// Opens the about window, hands it to `look`, and closes it.
void withAbout(const std::function<void(GtkAboutDialog*)>& look) {
  showGtkAbout(AboutInfo{"Quillet", "1.0 (1)", "A notebook."}, nullptr);
  GtkAboutDialog* about = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) {
    if (GTK_IS_ABOUT_DIALOG(l->data)) about = GTK_ABOUT_DIALOG(l->data);
  }
  g_list_free(toplevels);
  ASSERT_NE(about, nullptr);
  look(about);
  gtk_widget_destroy(GTK_WIDGET(about));
}

TEST(ApplicationIcon, FromTheFilesOfTheFirstFolderThatHasThem) {
  ASSERT_TRUE(pt::startToolkit());
  pt::TempFolder dir;
  const std::string name = uniqueName("files");
  for (int size : {16, 48, 256, 512}) {  // 512: too large for the window manager's property
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    writePng(dir / "build" / "hicolor" / folder / "apps" / (name + ".png"), size);
  }
  writePng(dir / "later" / "hicolor" / "32x32" / "apps" / (name + ".png"), 32);

  ASSERT_TRUE(setApplicationIcon(name, {dir / "missing", "", dir / "build", dir / "later"}));
  std::vector<int> sizes = windowManagerIconSizes();
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int>{16, 48, 256}));
  withAbout([](GtkAboutDialog* about) {
    GdkPixbuf* logo = gtk_about_dialog_get_logo(about);
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(logo), 128);
    EXPECT_EQ(gdk_pixbuf_get_height(logo), 128);
  });

  EXPECT_FALSE(setApplicationIcon(uniqueName("nowhere"), {dir / "build"}));
}

TEST(ApplicationIcon, FromTheIconThemeWhenNoFolderHasIt) {
  ASSERT_TRUE(pt::startToolkit());
  pt::TempFolder dir;
  const std::string name = uniqueName("themed");
  // Laid out as an installed copy's hicolor icons.
  // A 512-pixel one too: GTK's own list from the theme may then lose every icon.
  for (int size : {64, 512}) {
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    writePng(dir / "theme" / "hicolor" / folder / "apps" / (name + ".png"), size);
  }
  gtk_icon_theme_prepend_search_path(gtk_icon_theme_get_default(), (dir / "theme").c_str());
  writePng(dir / "build" / "hicolor" / "32x32" / "apps" / (uniqueName("other") + ".png"), 32);

  ASSERT_TRUE(setApplicationIcon(name, {dir / "missing", dir / "build"}));
  EXPECT_EQ(windowManagerIconSizes(), (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
  withAbout([](GtkAboutDialog* about) {
    GdkPixbuf* logo = gtk_about_dialog_get_logo(about);
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(logo), 128);
  });
}

}  // namespace
}  // namespace quillet::platform
