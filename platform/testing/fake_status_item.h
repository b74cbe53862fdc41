// Doubles of the tray item and the dock badge: they record what they were asked to show.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet/platform/dock_badge.h"
#include "quillet/platform/status_item.h"

namespace quillet::platform::testing {

// What a FakeStatusItem shows; it outlives the item, so a test can see an item was dropped.
struct FakeStatusItemState {
  bool alive = true;
  StatusIcon icon;
  std::string title;
  std::vector<StatusMenuItem> menu;
  std::optional<size_t> middleClickItem;
  int menuBuilds = 0;

  // The menu's titles, "---" for a separator.
  std::vector<std::string> titles() const;
  // Chooses the item with that title; false when there is none or it is disabled.
  bool choose(const std::string& title) const;
};

class FakeStatusItem final : public StatusItem {
 public:
  explicit FakeStatusItem(std::shared_ptr<FakeStatusItemState> state) : state_(std::move(state)) {}
  ~FakeStatusItem() override { state_->alive = false; }

  void setIcon(const StatusIcon& icon) override { state_->icon = icon; }
  void setTitle(const std::string& title) override { state_->title = title; }
  void setMenu(std::vector<StatusMenuItem> items, std::optional<size_t> middleClickItem) override;

 private:
  std::shared_ptr<FakeStatusItemState> state_;
};

class FakeDockBadge final : public DockBadge {
 public:
  void setBadge(const std::optional<std::string>& text) override { shown.push_back(text); }
  // Every badge set, in order; the last one is what the dock shows.
  std::vector<std::optional<std::string>> shown;
};

}  // namespace quillet::platform::testing
