// The main menu as a plain tree: the application's fixed menus, the page's own commands
// merged into the section of their group, their shortcuts handed out without collisions,
// and the enabled state of every item. The toolkit backend turns the tree into its menu model.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quillet/shortcut.h"
#include "quillet/window/page_state.h"

namespace quillet {

struct MenuItem {
  enum class Kind { action, separator, submenu, anchor };
  Kind kind = Kind::action;
  std::string title;
  std::string key;  // the key equivalent; empty: none
  Shortcut::Modifiers modifiers;
  std::string action;                     // such as "showAbout" or "runWebCommand"
  std::optional<std::string> commandId;  // the page command the item stands for
  bool hidden = false;                    // not shown; its key equivalent still works
  bool checked = false;
  bool enabled = true;
  bool fromPage = false;  // inserted by the last merge of page commands
  std::string group;       // of an anchor: the group whose page commands follow it
  std::vector<MenuItem> items;  // of a submenu

  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

class MenuBuilder {
 public:
  // The groups, in the order their commands are merged.
  static const std::vector<std::string>& groups();
  // The command ids of the fixed items; page commands with these ids add no item.
  static const std::unordered_set<std::string>& nativeCommandIds();

  // The fixed menus, built once. The shortcuts of every fixed item, including those this
  // system leaves out, are taken: a page command never gets them.
  const std::vector<MenuItem>& build();
  const std::vector<MenuItem>& menu() const { return menu_; }
  const std::unordered_set<Shortcut>& takenShortcuts() const { return taken_; }

  // Replaces the last merge's items with `commands` (the page's list as sent). Of two
  // commands with one id the later one counts, once, at the first one's place. Renames and
  // checks the items (fixed ones too) whose command id the list holds.
  void apply(const std::vector<PageCommand>& commands);

  // Enables every item: page command items when `command_available` says so, the others
  // when `action_available` does (either may be empty: enabled).
  void updateEnabled(const std::function<bool(const std::string& id)>& command_available,
                      const std::function<bool(const std::string& action)>& action_available);

  // Retitles the fixed items of `action` (such as "Leave Fullscreen" while in it).
  void setTitleOfAction(const std::string& action, const std::string& title);

  // The key equivalent of a shortcut's key name ("space" is " ", "f5" is U+F708, ...).
  static std::string parseKeyEquivalent(std::string_view key);

 private:
  std::vector<MenuItem> menu_;
  std::unordered_set<Shortcut> taken_;
  bool built_ = false;
};

// Visits every item depth first, each submenu's items before the next item.
void forEachItem(std::vector<MenuItem>& items, const std::function<void(MenuItem&)>& visit);
void forEachItem(const std::vector<MenuItem>& items, const std::function<void(const MenuItem&)>& visit);

// The toolkit accelerator of a key equivalent: command is Control, option is Alt, control
// is Super ("<Control><Shift>p"); empty for an item without a key.
std::string accelerator(const std::string& key, Shortcut::Modifiers modifiers);

}  // namespace quillet
