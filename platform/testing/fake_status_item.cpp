/*
 * Stores the menu a tray item was given in a state shared with the test, which can list its titles
 * or choose an entry.
 */
#include "testing/fake_status_item.h"

namespace quillet::platform::testing {

std::vector<std::string> FakeStatusItemState::titles() const {
  std::vector<std::string> out;
  for (const StatusMenuItem& item : menu) out.push_back(item.separator ? "---" : item.title);
  return out;
}

bool FakeStatusItemState::choose(const std::string& title) const {
  for (const StatusMenuItem& item : menu) {
    // Entries that cannot be chosen are passed over, so with duplicate titles the first usable one
    // runs.
    if (item.separator || item.title != title || !item.enabled || !item.action) continue;
    std::function<void()> action = item.action;  // the action may replace the menu
    action();
    return true;
  }
  return false;
}

void FakeStatusItem::setMenu(std::vector<StatusMenuItem> items, std::optional<size_t> middleClickItem) {
  state_->menu = std::move(items);
  state_->middleClickItem = middleClickItem;
  // Counts every call, even when the menu is unchanged.
  ++state_->menuBuilds;
}

}  // namespace quillet::platform::testing
