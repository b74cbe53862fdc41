// A context menu popped up over a web view, built from plain entries.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillet::platform {

struct ContextMenuEntry {
  enum class Kind { item, separator, cut, copy, paste };
  Kind kind = Kind::item;
  std::string id;     // replied when picked (items only)
  std::string title;  // shown literally
  bool enabled = true;
  bool destructive = false;               // drawn in red
  std::vector<ContextMenuEntry> submenu;  // an item with a submenu is not picked itself
};

class ContextMenus {
 public:
  virtual ~ContextMenus() = default;
  // Pops `entries` up at (x, y) in `viewWidget`'s coordinates (a GtkWidget*). `done` gets the
  // picked item's id, or none (dismissed, or Cut, Copy or Paste picked, which the view runs
  // itself), once, after the menu has closed. Main thread only.
  // The view's size when it is on screen (mapped in a visible window); none otherwise.
  virtual std::optional<std::pair<double, double>> visibleSize(void* viewWidget) = 0;
  virtual void popup(void* viewWidget, const std::vector<ContextMenuEntry>& entries, double x, double y,
                     std::function<void(std::optional<std::string> id)> done) = 0;
};

}  // namespace quillet::platform
