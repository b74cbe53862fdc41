// The application's icon on every window: the icon theme's, else the PNG files shipped beside
// the executable, which GTK then hands to the window manager for each new window.
#include "gtk_app_icon.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "quillet/platform/webkit_engine.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;

constexpr int kLogoSize = 128;  // the about window's logo, as GTK draws a themed one

// What setApplicationIcon found: a theme name, or a logo drawn from the files.
std::string themedName;
GdkPixbuf* logo = nullptr;

// The largest icon handed to the window manager. All of them travel in one X property, which
// GDK leaves out altogether when they would not fit (a 512-pixel icon alone does not).
constexpr int kLargestWindowIcon = 256;

// The pixbufs of <folder>/hicolor/*/apps/<name>.png up to kLargestWindowIcon, smallest first.
GList* loadIcons(const fs::path& folder, const std::string& name) {
  GList* icons = nullptr;
  std::error_code ec;
  const fs::path hicolor = folder / "hicolor";
  for (fs::directory_iterator it(hicolor, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path file = it->path() / "apps" / (name + ".png");
    std::error_code exists;
    if (!fs::is_regular_file(file, exists)) continue;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    if (!pixbuf) continue;
    if (gdk_pixbuf_get_width(pixbuf) > kLargestWindowIcon || gdk_pixbuf_get_height(pixbuf) > kLargestWindowIcon) {
      g_object_unref(pixbuf);
      continue;
    }
    icons = g_list_insert_sorted(icons, pixbuf, [](gconstpointer a, gconstpointer b) {
      return gdk_pixbuf_get_width(GDK_PIXBUF(a)) - gdk_pixbuf_get_width(GDK_PIXBUF(b));
    });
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
  themedName.clear();
  g_clear_object(&logo);
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme && gtk_icon_theme_has_icon(theme, name.c_str())) {
    gtk_window_set_default_icon_list(nullptr);  // a list would win over the name
    gtk_window_set_default_icon_name(name.c_str());
    themedName = name;
    return true;
  }
  for (const fs::path& folder : folders) {
    if (folder.empty()) continue;
    GList* icons = loadIcons(folder, name);
    if (!icons) continue;
    gtk_window_set_default_icon_list(icons);
    logo = logoOf(icons);
    g_list_free_full(icons, g_object_unref);
    return true;
  }
  return false;
}

void setAboutLogo(GtkAboutDialog* about) {
  if (!themedName.empty()) {
    gtk_about_dialog_set_logo_icon_name(about, themedName.c_str());
  } else if (logo) {
    gtk_about_dialog_set_logo(about, logo);
  }
}

}  // namespace quillet::platform
