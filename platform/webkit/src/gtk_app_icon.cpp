// The application's icon on every window: the PNG files of an installed copy or of the build
// tree, else the icon theme's, handed to GTK as one list that it gives the window manager for
// each window.
#include "gtk_app_icon.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "quillet/platform/webkit_engine.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;

constexpr int kLogoSize = 128;  // the about window's logo, as GTK draws a themed one

// The sizes handed to the window manager. All of them travel in one X property, which GDK
// cuts off at the first icon that would not fit (a 512-pixel one alone does not): GTK's own
// list from the theme holds every size the theme has, in no set order, so it may lose them all.
constexpr int kWindowIconSizes[] = {16, 24, 32, 48, 64, 128, 256};
constexpr int kLargestWindowIcon = 256;

// The about window's logo, drawn from the icons setApplicationIcon found.
GdkPixbuf* logo = nullptr;

gint byWidth(gconstpointer a, gconstpointer b) {
  return gdk_pixbuf_get_width(GDK_PIXBUF(a)) - gdk_pixbuf_get_width(GDK_PIXBUF(b));
}

// `name` from the icon theme at each window icon size, smallest first; none when the theme
// lacks it.
GList* themedIcons(GtkIconTheme* theme, const std::string& name) {
  if (!theme || !gtk_icon_theme_has_icon(theme, name.c_str())) return nullptr;
  GList* icons = nullptr;
  for (int size : kWindowIconSizes) {
    if (GdkPixbuf* pixbuf = gtk_icon_theme_load_icon(theme, name.c_str(), size, GTK_ICON_LOOKUP_FORCE_SIZE, nullptr)) {
      icons = g_list_append(icons, pixbuf);
    }
  }
  return icons;
}

// The size a hicolor size folder ("48x48", "48x48@2") names; 0 for any other folder.
int folderSize(const std::string& folder) {
  const size_t x = folder.find('x');
  if (x == 0 || x == std::string::npos || x > 4) return 0;
  int size = 0;
  for (size_t i = 0; i < x; ++i) {
    if (folder[i] < '0' || folder[i] > '9') return 0;
    size = size * 10 + (folder[i] - '0');
  }
  return size;
}

// The pixbufs of <folder>/hicolor/*/apps/<name>.png up to kLargestWindowIcon, smallest first.
// Larger sizes are passed over by their folder's name, without reading them.
GList* iconFiles(const fs::path& folder, const std::string& name) {
  GList* icons = nullptr;
  std::error_code ec;
  const fs::path hicolor = folder / "hicolor";
  for (fs::directory_iterator it(hicolor, ec), end; !ec && it != end; it.increment(ec)) {
    const int size = folderSize(it->path().filename().string());
    if (size <= 0 || size > kLargestWindowIcon) continue;
    const fs::path file = it->path() / "apps" / (name + ".png");
    std::error_code exists;
    if (!fs::is_regular_file(file, exists)) continue;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    if (!pixbuf) continue;
    if (gdk_pixbuf_get_width(pixbuf) > kLargestWindowIcon || gdk_pixbuf_get_height(pixbuf) > kLargestWindowIcon) {
      g_object_unref(pixbuf);
      continue;
    }
    icons = g_list_insert_sorted(icons, pixbuf, byWidth);
  }
  return icons;
}

// The icon nearest the logo's size, scaled to it.
GdkPixbuf* logoOf(GList* icons) {
  GdkPixbuf* nearest = nullptr;
  for (GList* l = icons; l; l = l->next) {
    auto* pixbuf = GDK_PIXBUF(l->data);
    if (!nearest || std::abs(gdk_pixbuf_get_width(pixbuf) - kLogoSize) <
                        std::abs(gdk_pixbuf_get_width(nearest) - kLogoSize)) {
      nearest = pixbuf;
    }
  }
  if (!nearest) return nullptr;
  if (gdk_pixbuf_get_width(nearest) == kLogoSize && gdk_pixbuf_get_height(nearest) == kLogoSize) {
    return GDK_PIXBUF(g_object_ref(nearest));
  }
  return gdk_pixbuf_scale_simple(nearest, kLogoSize, kLogoSize, GDK_INTERP_BILINEAR);
}

}  // namespace

bool setApplicationIcon(const std::string& name, const std::vector<fs::path>& folders) {
  // The files first: read by their paths they cost a few milliseconds, where the theme's
  // first lookup reads the index of every icon folder it searches.
  GList* icons = nullptr;
  for (size_t i = 0; !icons && i < folders.size(); ++i) {
    if (!folders[i].empty()) icons = iconFiles(folders[i], name);
  }
  if (!icons) icons = themedIcons(gtk_icon_theme_get_default(), name);
  if (!icons) return false;
  gtk_window_set_default_icon_list(icons);
  g_clear_object(&logo);
  logo = logoOf(icons);
  g_list_free_full(icons, g_object_unref);
  return true;
}

void setAboutLogo(GtkAboutDialog* about) {
  if (logo) gtk_about_dialog_set_logo(about, logo);
}

}  // namespace quillet::platform
