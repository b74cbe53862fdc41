/*
 * Turns the builder's menu items into the platform's menu nodes, and holds the zoom steps and the
 * names of the editing commands. menuNodes() starts a recursive walk in nodesOf(), and
 * actionForId() names the action of each item that has a command id. Both fill the same MenuNodes,
 * whose commandOfAction leads from an action name back to the id.
 */
#include "quillet/application/menu_commands.h"

#include <algorithm>
#include <cmath>

namespace quillet {

namespace {

// An unset, non-finite or out-of-range value is not stepped: the result is then restart, one step
// away from 1.0.
double step(std::optional<double> stored, double by, double restart) {
  double next = restart;
  if (stored && std::isfinite(*stored) && *stored >= 0.5 && *stored <= 3.0) {
    // Tenths as decimals: 1.15 is a half and goes up, whatever its binary form says.
    const double tenths = (*stored + by) * 10;
    // The nudge lifts a half that binary arithmetic left slightly low: 1.15 + 0.1 gives about 12.5
    // tenths, which rounds to 13, so 1.3.
    next = std::round(tenths + (tenths >= 0 ? 1e-9 : -1e-9)) / 10;
  }
  return std::clamp(next, 0.5, 3.0);
}

// Gives equal ids one shared name. Different ids can become equal once characters are replaced, so
// later ones get "-2", "-3" and so on.
std::string actionForId(const std::string& id, MenuNodes& out, std::map<std::string, std::string>& by_id) {
  if (auto known = by_id.find(id); known != by_id.end()) return known->second;
  std::string name = "page-";
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    name += ok ? c : '-';
  }
  std::string unique = name;
  for (int n = 2; out.commandOfAction.count(unique); ++n) unique = name + "-" + std::to_string(n);
  out.commandOfAction[unique] = id;
  by_id[id] = unique;
  return unique;
}

std::vector<platform::MenuNode> nodesOf(const std::vector<MenuItem>& items, MenuNodes& out,
                                         std::map<std::string, std::string>& by_id) {
  std::vector<platform::MenuNode> nodes;
  for (const auto& i : items) {
    platform::MenuNode n;
    switch (i.kind) {
      case MenuItem::Kind::anchor:
        // Anchors only mark where page commands go, so this skips the push_back below.
        continue;
      case MenuItem::Kind::separator:
        n.kind = platform::MenuNode::Kind::separator;
        break;
      case MenuItem::Kind::submenu:
        n.kind = platform::MenuNode::Kind::submenu;
        n.label = i.title;
        n.children = nodesOf(i.items, out, by_id);
        break;
      case MenuItem::Kind::action:
        n.label = i.title;
        if (i.commandId) {
          n.action = actionForId(*i.commandId, out, by_id);
          n.checkable = i.checked;
        } else {
          n.action = i.action == "terminate" ? "quit" : i.action;
        }
        if (auto accel = accelerator(i.key, i.modifiers); !accel.empty()) n.accelerators.push_back(accel);
        n.hidden = i.hidden;
        n.enabled = i.enabled;
        n.checked = i.checked;
        break;
    }
    nodes.push_back(std::move(n));
  }
  return nodes;
}

}  // namespace

double zoomedIn(std::optional<double> stored) { return step(stored, 0.1, 1.1); }
double zoomedOut(std::optional<double> stored) { return step(stored, -0.1, 0.9); }

std::optional<std::string> editingCommand(const std::string& action) {
  static const std::map<std::string, std::string> commands = {
      {"undo", "Undo"},   {"redo", "Redo"},     {"cut", "Cut"},      {"copy", "Copy"},
      {"paste", "Paste"}, {"pasteAsPlainText", "PasteAsPlainText"}, {"delete", "Delete"},
      {"selectAll", "SelectAll"}};
  auto c = commands.find(action);
  if (c == commands.end()) return std::nullopt;
  return c->second;
}

// by_id lasts for one call, so suffixes depend on the order of ids in this menu.
MenuNodes menuNodes(const std::vector<MenuItem>& menu) {
  MenuNodes out;
  std::map<std::string, std::string> by_id;
  out.nodes = nodesOf(menu, out, by_id);
  return out;
}

}  // namespace quillet
