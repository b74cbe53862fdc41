/*
 * Shows a tray item through the Ayatana app indicator library, with a GTK menu. The item is active
 * from construction, with an empty menu that setMenu later replaces as a whole. Menu actions are
 * moved to the heap and belong to their signal connections, so they go when the old menu's widgets
 * do. Icons are looked up by name in the folder given at construction, with a stock name to fall
 * back on. GTK must be initialised before an item is made.
 */
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <system_error>

#include "quillet/platform/install_layout.h"
#include "quillet/platform/status_item.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;

class IndicatorStatusItem final : public StatusItem {
 public:
  IndicatorStatusItem(const std::string& id, fs::path iconFolder) : iconFolder_(std::move(iconFolder)) {
    indicator_ = app_indicator_new_with_path(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             iconFolder_.c_str());
    // A new widget has a floating reference; sinking it gives this object a reference of its own,
    // which the destructor or setMenu releases.
    menu_ = GTK_MENU(g_object_ref_sink(gtk_menu_new()));
    app_indicator_set_menu(indicator_, menu_);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  ~IndicatorStatusItem() override {
    // Passive first, so that tray hosts drop the item before its object leaves the bus.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
  }

  void setIcon(const StatusIcon& icon) override {
    // The folder is checked on each call; the fallback name is passed on unchecked, to be found in
    // the icon theme.
    const std::string& name = hasIcon(icon.name) ? icon.name : icon.fallbackName;
    app_indicator_set_icon_full(indicator_, name.c_str(), icon.description.c_str());
  }

  void setTitle(const std::string& title) override { app_indicator_set_title(indicator_, title.c_str()); }

  void setMenu(std::vector<StatusMenuItem> items, std::optional<size_t> middleClickItem) override {
    GtkMenu* menu = GTK_MENU(g_object_ref_sink(gtk_menu_new()));
    GtkWidget* middle = nullptr;
    for (size_t i = 0; i < items.size(); ++i) {
      StatusMenuItem& item = items[i];
      GtkWidget* widget =
          item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.title.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      // An entry without an action gets no handler, so choosing it does nothing.
      if (!item.separator && item.action) {
        g_signal_connect_data(
            widget, "activate",
            G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              // A copy: the action may replace this menu and with it the stored action.
              std::function<void()> action = *static_cast<std::function<void()>*>(data);
              action();
            }),
            new std::function<void()>(std::move(item.action)),
            [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
      }
      gtk_widget_show(widget);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
      // The index counts separators too. No index, or one past the end, matches no entry and
      // leaves the middle click without a target.
      if (middleClickItem == i) middle = widget;
    }
    // The middle-click target must belong to the menu: unset it while the menu changes.
    app_indicator_set_secondary_activate_target(indicator_, nullptr);
    app_indicator_set_menu(indicator_, menu);
    if (middle) app_indicator_set_secondary_activate_target(indicator_, middle);
    // The old menu goes only after the indicator has the new one. Destroying it takes down its
    // items and their stored actions; the unref then gives up this object's reference.
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
    menu_ = menu;
  }

 private:
  bool hasIcon(const std::string& name) const {
    std::error_code ec;
    // With the error code, a folder that cannot be read counts as a missing icon instead of
    // throwing.
    return !name.empty() && fs::exists(iconFolder_ / "hicolor" / "scalable" / "status" / (name + ".svg"), ec);
  }

  fs::path iconFolder_;
  AppIndicator* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
};

}  // namespace

std::unique_ptr<StatusItem> makeIndicatorStatusItem(const std::string& id, const fs::path& iconFolder) {
  return std::make_unique<IndicatorStatusItem>(id, iconFolder);
}

fs::path applicationIconFolder() {
  // Shared data wins when the layout has it; otherwise the folder is beside the executable, so
  // /a/b/app gives /a/b/icons. If the executable's link cannot be resolved, the result is empty.
  if (const InstallLayout& layout = thisInstallLayout(); !layout.sharedData.empty()) return layout.sharedData / "icons";
  std::error_code ec;
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path() / "icons";
}

}  // namespace quillet::platform
