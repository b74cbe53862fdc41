// The application's menu as the toolkit backend takes it: labels, action names and
// accelerators, with separators marking the sections.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillet::platform {

struct MenuNode {
  enum class Kind { item, separator, submenu };
  Kind kind = Kind::item;
  std::string label;   // shown literally (no mnemonics)
  std::string action;  // an action of the application ("showAbout"); items only
  // The accelerators of the action ("<Control>q"); an action that several items share
  // takes the accelerators of all of them.
  std::vector<std::string> accelerators;
  bool hidden = false;     // not shown; its accelerators still work
  bool enabled = true;
  bool checkable = false;  // shows a check mark when `checked`
  bool checked = false;
  std::vector<MenuNode> children;  // of a submenu

  friend bool operator==(const MenuNode&, const MenuNode&) = default;
};

// The label as the toolkit must be given it to show `label` literally: GTK reads an
// underscore in a menu label as a mnemonic mark, so each one is doubled.
std::string literalMenuLabel(std::string_view label);

}  // namespace quillet::platform
