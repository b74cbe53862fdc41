// The application's item in the panel's tray: an icon, a title and a menu.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillet::platform {

struct StatusMenuItem {
  std::string title;
  std::function<void()> action;  // runs on the main thread when the item is chosen
  bool separator = false;
  bool enabled = true;

  static StatusMenuItem separatorItem() { return {{}, {}, true, false}; }
};

struct StatusIcon {
  std::string name;          // an icon of the item's icon folder
  std::string fallbackName;  // a stock icon, used when the folder lacks `name`
  std::string description;   // what a screen reader says for the icon
};

// One tray item, shown while the object lives. Main thread only.
class StatusItem {
 public:
  virtual ~StatusItem() = default;
  virtual void setIcon(const StatusIcon& icon) = 0;
  // The title a tray host shows as the item's tooltip or name.
  virtual void setTitle(const std::string& title) = 0;
  // Replaces the whole menu. `middleClickItem` is the index of the item a middle click on
  // the icon chooses, where the host supports it.
  virtual void setMenu(std::vector<StatusMenuItem> items, std::optional<size_t> middleClickItem) = 0;
};

// A StatusNotifierItem through libayatana-appindicator: registers with the panel's tray
// watcher (also one that starts later) or, without a tray host, falls back to the old
// system tray. A click opens the menu; tray items get no click of their own. Icons are looked
// up in `iconFolder`, an icon theme folder (icons under hicolor/scalable/status/). Destroying
// the item takes it off the panel. Needs GTK.
std::unique_ptr<StatusItem> makeIndicatorStatusItem(const std::string& id, const std::filesystem::path& iconFolder);

// The tray icons of this process: <prefix>/share/quillet/icons in an installed copy (also one
// staged in a temporary folder), else
// the folder beside the executable (<its folder>/icons, as the build lays it out).
std::filesystem::path applicationIconFolder();

}  // namespace quillet::platform
