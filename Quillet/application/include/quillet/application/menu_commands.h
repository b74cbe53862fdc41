// What the menu items do and how the menu tree reaches the toolkit: the page zoom steps,
// the toolkit's nodes with an action name per page command, and the editing commands.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillet/application/menu_builder.h"
#include "quillet/platform/app_menu.h"

namespace quillet {

// The page zoom after Zoom In / Zoom Out: a stored value in 0.5 to 3.0 moves by 0.1 (to the
// nearest tenth, halves away from zero); anything else starts again from 1.1 / 0.9. The
// result stays within 0.5 to 3.0.
double zoomedIn(std::optional<double> stored);
double zoomedOut(std::optional<double> stored);

// The engine's editing command behind an edit action ("cut" is "Cut"); none for others.
std::optional<std::string> editingCommand(const std::string& action);

struct MenuNodes {
  std::vector<platform::MenuNode> nodes;
  // The action name generated for each page command id, and back.
  std::map<std::string, std::string> commandOfAction;
};

// The toolkit's nodes for `menu`. Items with a command id share one action per id
// ("page-" and the id with every character outside letters, digits, "-" and "." replaced);
// "Quit Quillet" is the application's "quit".
MenuNodes menuNodes(const std::vector<MenuItem>& menu);

}  // namespace quillet
