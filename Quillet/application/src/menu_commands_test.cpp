/*
 * Checks the zoom steps, the translation of a built menu into platform nodes, and the lookup of
 * editing commands. The node test runs a real MenuBuilder, so it also depends on the fixed menus.
 */
#include "quillet/application/menu_commands.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(MenuCommandsTest, ZoomStepsToTenthsWithinBounds) {
  struct Case {
    std::optional<double> stored;
    double in, out;
  };
  // 3.0 and 0.5 stop at the bounds. 7.0, 0.4, NaN and the unset value restart at 1.1 or 0.9.
  const std::vector<Case> cases = {
      {1.25, 1.4, 1.2}, {3.0, 3.0, 2.9}, {7.0, 1.1, 0.9}, {std::nullopt, 1.1, 0.9},
      {0.5, 0.6, 0.5},  {1.0, 1.1, 0.9}, {0.4, 1.1, 0.9}, {std::numeric_limits<double>::quiet_NaN(), 1.1, 0.9}};
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(zoomedIn(c.stored), c.in) << c.stored.value_or(-1);
    EXPECT_DOUBLE_EQ(zoomedOut(c.stored), c.out) << c.stored.value_or(-1);
  }
}

TEST(MenuCommandsTest, NodesShareOneActionPerCommandIdAndKeepHiddenAccelerators) {
  MenuBuilder b;
  b.build();
  PageCommand odd;
  odd.id = "note.pin me";
  odd.title = "Pin";
  odd.group = "note";
  // Both ids turn into "page-note.pin-me", since the space becomes a hyphen. The first in the menu
  // keeps the plain name.
  PageCommand clash = odd;
  clash.id = "note.pin-me";
  b.apply({odd, clash});
  auto nodes = menuNodes(b.menu());
  std::map<std::string, std::vector<const platform::MenuNode*>> by_action;
  // A std::function, because the lambda has to call itself by name. The pointers it collects lead
  // into nodes, which must outlive by_action.
  std::function<void(const std::vector<platform::MenuNode>&)> walk = [&](const auto& list) {
    for (const auto& n : list) {
      if (!n.action.empty()) by_action[n.action].push_back(&n);
      walk(n.children);
    }
  };
  walk(nodes.nodes);
  EXPECT_EQ(by_action["page-meeting.capture"].size(), 2u);
  EXPECT_EQ(nodes.commandOfAction["page-meeting.capture"], "meeting.capture");
  EXPECT_EQ(nodes.commandOfAction["page-note.pin-me"], "note.pin me");
  EXPECT_EQ(nodes.commandOfAction["page-note.pin-me-2"], "note.pin-me");
  ASSERT_EQ(by_action["zoomIn"].size(), 2u);
  // The visible Zoom In comes first in the menu, so index 1 is its hidden twin.
  EXPECT_TRUE(by_action["zoomIn"][1]->hidden);
  EXPECT_EQ(by_action["zoomIn"][1]->accelerators, std::vector<std::string>{"<Control>equal"});
  EXPECT_EQ(by_action["quit"].front()->accelerators, std::vector<std::string>{"<Control>q"});
  EXPECT_EQ(editingCommand("pasteAsPlainText"), "PasteAsPlainText");
  EXPECT_EQ(editingCommand("zoomIn"), std::nullopt);
}

}  // namespace
}  // namespace quillet
