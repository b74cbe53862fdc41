/*
 * Checks the menu tree that MenuBuilder makes from its fixed table and from the commands a page
 * sends. Each builder test calls build() first, since apply() and updateEnabled() work on the
 * items it creates. apply() takes the page's whole list and replaces the one before, while marks
 * on fixed items carry over. The tests read the tree back through top(), titles() and withId(),
 * whose references and pointers lead into the builder's own menu, so they are fetched anew after
 * each apply().
 */
#include "quillet/application/menu_builder.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

using M = Shortcut::Modifiers;

// Leaving out shortcut or checked leaves it unset. An unset checked is not the same as false: it
// says nothing about the mark.
PageCommand command(std::string id, std::string title, std::string group, std::optional<std::string> shortcut = {},
                    std::optional<bool> checked = {}) {
  PageCommand c;
  c.id = std::move(id);
  c.title = std::move(title);
  c.group = std::move(group);
  c.shortcut = std::move(shortcut);
  c.checked = checked;
  return c;
}

// Throws for a missing menu, so the calling test ends with the title in its message. The reference
// stays tied to the tree behind menu().
const MenuItem& top(const MenuBuilder& b, const std::string& title) {
  for (const auto& m : b.menu()) {
    if (m.title == title) return m;
  }
  throw std::runtime_error("no menu " + title);
}

// Flattens one level of a menu into strings that can be compared whole: "-" for a separator, "|"
// for an anchor, otherwise the title and, if there is a key, its accelerator. Save Now with its
// key reads "Save Now <Control>s". Hidden items are listed like visible ones, and submenus are not
// entered.
std::vector<std::string> titles(const MenuItem& menu) {
  std::vector<std::string> out;
  for (const auto& i : menu.items) {
    if (i.kind == MenuItem::Kind::separator) out.push_back("-");
    else if (i.kind == MenuItem::Kind::anchor) out.push_back("|");
    else out.push_back(i.title + (i.key.empty() ? "" : " " + accelerator(i.key, i.modifiers)));
  }
  return out;
}

// Returns a list because one command id can sit on several items. The pointers come in the order
// of the walk, and an empty list means that no item has the id.
std::vector<const MenuItem*> withId(const MenuBuilder& b, const std::string& id) {
  std::vector<const MenuItem*> out;
  forEachItem(b.menu(), [&](const MenuItem& i) {
    if (i.commandId == id) out.push_back(&i);
  });
  return out;
}

TEST(MenuBuilderTest, FixedMenusLeaveOutWhatLinuxCannotDoButKeepTheirShortcutsTaken) {
  MenuBuilder b;
  b.build();
  std::vector<std::string> names;
  for (const auto& m : b.menu()) names.push_back(m.title);
  EXPECT_EQ(names, (std::vector<std::string>{"Quillet", "File", "Edit", "View", "Go", "Note", "Meeting", "Window", "Help"}));
  EXPECT_EQ(titles(top(b, "Quillet")),
            (std::vector<std::string>{"About Quillet", "Check for Updates…", "-", "Settings… <Control>comma",
                                      "Account & Notes Settings…", "-", "Sign Out", "-", "Quit Quillet <Control>q"}));
  // In the desktop's words, each with the key the desktop uses shown and the older key kept
  // working by a hidden item of the same action.
  EXPECT_EQ(titles(top(b, "Edit")),
            (std::vector<std::string>{"Undo <Control>z", "Redo <Shift><Control>z", "-", "Cut <Control>x",
                                      "Copy <Control>c", "Paste <Control>v", "Paste as Plain Text <Shift><Control>v",
                                      "Paste as Plain Text <Alt><Shift><Control>v", "Delete", "Select All <Control>a",
                                      "-", "Find", "Smart Replace…", "|"}));
  // The anchor stands before the last separator here, so page commands land in the middle of View
  // and Fullscreen stays at the end.
  EXPECT_EQ(titles(top(b, "View")),
            (std::vector<std::string>{"Actual Size <Control>0", "Zoom In <Control>plus", "Zoom In <Control>equal",
                                      "Zoom Out <Control>minus", "|", "-", "Fullscreen F11",
                                      "Fullscreen <Super><Control>f"}));
  // F10 opens the window's menu and F1 the help, as in the desktop's own applications.
  EXPECT_EQ(titles(top(b, "Window")), (std::vector<std::string>{"Minimize <Control>m", "Maximize", "-",
                                                                "Bring All to Front", "Open Menu F10"}));
  EXPECT_EQ(titles(top(b, "Help")),
            (std::vector<std::string>{"Quillet Help F1", "Quillet Help <Control>question", "Use Quillet in Your AI",
                                      "-", "Contact Quillet…", "|"}));
  // titles() does not tell hidden items from visible ones, so this walk pins down which are
  // hidden, in menu order.
  std::vector<std::string> hidden;
  forEachItem(b.menu(), [&](const MenuItem& i) {
    if (i.hidden && i.kind == MenuItem::Kind::action) hidden.push_back(accelerator(i.key, i.modifiers));
  });
  EXPECT_EQ(hidden, (std::vector<std::string>{"<Alt><Shift><Control>v", "<Control>equal", "<Super><Control>f", "F10",
                                              "<Control>question"}));
  // Taken from the whole table, left-out items included; the space is taken literally.
  const auto& taken = b.takenShortcuts();
  // M::command is the modifier that accelerator() writes as <Control>, and M::control the one it
  // writes as <Super>.
  EXPECT_TRUE(taken.count(Shortcut("h", M::command)));
  EXPECT_TRUE(taken.count(Shortcut(":", M::command)));
  EXPECT_TRUE(taken.count(Shortcut(" ", M::control | M::command)));
  EXPECT_TRUE(taken.count(Shortcut("=", M::command)));
  for (const char* key : {"f1", "f10", "f11"}) EXPECT_TRUE(taken.count(Shortcut(key, {}))) << key;  // as a page names it
  // The name and the character are different keys to this set: an entry kept as " " is not found
  // under "space".
  EXPECT_FALSE(taken.count(Shortcut("space", M::control | M::command)));
  // The same command appears twice in the fixed menus, so a rename has to reach both items.
  EXPECT_EQ(withId(b, "meeting.capture").size(), 2u);
}

TEST(MenuBuilderTest, PageCommandsGoAfterTheirGroupsAnchorWithFreeShortcutsOnly) {
  MenuBuilder b;
  b.build();
  // Pin comes out without a key: a refused shortcut costs a command its key, not its place in the
  // menu.
  b.apply({command("note.pin", "Pin", "note", "cmd+k")});
  EXPECT_EQ(titles(top(b, "Note")), (std::vector<std::string>{"Save Now <Control>s", "|", "-", "Pin"}));
  // The order of this list matters: x.tools and x.late ask for the same shortcut, and the earlier
  // one gets it.
  b.apply({command("note.pin", "Pin", "note", "cmd+shift+p"), command("x.f5", "Refresh", "view", "f5"),
           command("x.k", "Plain", "go", "shift+k"), command("x.tools", "Tool", "tools", "cmd+shift+y"),
           command("x.late", "Late", "file", "cmd+shift+y"), command("x.help", "Guide", "help"),
           command("x.f11", "Present", "view", "f11"), command("x.plain", "Plain Paste", "edit", "cmd+shift+v"),
           command("x.f1", "Manual", "go", "f1"), command("x.f10", "Panel", "view", "f10")});
  // Pin appears once, now with a key, because the second list replaced the first instead of adding
  // to it.
  EXPECT_EQ(titles(top(b, "Note")), (std::vector<std::string>{"Save Now <Control>s", "|", "-", "Pin <Shift><Control>p"}));
  EXPECT_EQ(titles(top(b, "View")).back(), "Fullscreen <Super><Control>f");
  EXPECT_TRUE(withId(b, "x.f11").front()->key.empty());    // the fixed Fullscreen has it
  EXPECT_TRUE(withId(b, "x.plain").front()->key.empty());  // and Paste as Plain Text this one
  EXPECT_TRUE(withId(b, "x.f1").front()->key.empty());     // the help has F1
  EXPECT_TRUE(withId(b, "x.f10").front()->key.empty());    // and the window's menu F10
  const auto& refresh = *withId(b, "x.f5").front();
  // Function keys are held as private-use characters that start with F1 at U+F704, so F5 is four
  // further on, at U+F708.
  EXPECT_EQ(refresh.key, "\xEF\x9C\x88");  // U+F708
  EXPECT_TRUE(refresh.modifiers.empty());
  EXPECT_EQ(accelerator(refresh.key, refresh.modifiers), "F5");
  // Shift alone is not enough to make a letter a shortcut, whereas f5 above is accepted with no
  // modifier.
  EXPECT_TRUE(withId(b, "x.k").front()->key.empty());
  EXPECT_TRUE(withId(b, "x.tools").empty());               // no such group: not shown
  EXPECT_TRUE(withId(b, "x.late").front()->key.empty());   // its shortcut went to the tool
  // The anchor is the last entry of Help, so a page command there becomes the last item.
  EXPECT_EQ(titles(top(b, "Help")).back(), "Guide");
  // An empty list takes out the page's items and also the separator that was put in front of them.
  b.apply({});
  EXPECT_EQ(titles(top(b, "Note")), (std::vector<std::string>{"Save Now <Control>s", "|"}));
  EXPECT_TRUE(withId(b, "x.help").empty());
}

TEST(MenuBuilderTest, NativeIdsRenameAndCheckTheirItems) {
  MenuBuilder b;
  b.build();
  // go.today is the id of a fixed item, so the command changes that item in place and adds no
  // second one.
  b.apply({command("go.today", "Open Today", "go", std::nullopt, true)});
  EXPECT_TRUE(withId(b, "go.today").size() == 1);
  EXPECT_EQ(withId(b, "go.today").front()->title, "Open Today");
  EXPECT_TRUE(withId(b, "go.today").front()->checked);
  // The helper leaves checked unset here. Treating that as false would clear the mark set by the
  // call before.
  b.apply({command("go.today", "Today", "go")});  // no "checked": the mark stays
  EXPECT_TRUE(withId(b, "go.today").front()->checked);
  b.apply({command("meeting.capture", "Record", "meeting")});
  for (const auto* i : withId(b, "meeting.capture")) EXPECT_EQ(i->title, "Record");
}

TEST(MenuBuilderTest, TwoCommandsWithOneIdMakeOneItemFromTheLaterOne) {
  MenuBuilder b;
  b.build();
  // The repeated id keeps the place of its first appearance, before Other, but takes title, mark
  // and shortcut from its last.
  b.apply({command("note.pin", "Pin", "note", "cmd+shift+p", false), command("note.other", "Other", "note"),
           command("note.pin", "Pin Note", "note", "cmd+shift+o", true)});
  const auto pins = withId(b, "note.pin");
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0]->title, "Pin Note");
  EXPECT_TRUE(pins[0]->checked);
  EXPECT_EQ(accelerator(pins[0]->key, pins[0]->modifiers), "<Shift><Control>o");
  EXPECT_EQ(titles(top(b, "Note")),
            (std::vector<std::string>{"Save Now <Control>s", "|", "-", "Pin Note <Shift><Control>o", "Other"}));
}

TEST(MenuBuilderTest, EnablingFollowsThePageAndTheActions) {
  MenuBuilder b;
  b.build();
  b.apply({command("note.pin", "Pin", "note")});
  // The first function is asked about items with a command id, the second about those with a plain
  // action name.
  b.updateEnabled([](const std::string& id) { return id == "go.today"; },
                   [](const std::string& action) { return action != "checkForUpdates"; });
  EXPECT_TRUE(withId(b, "go.today").front()->enabled);
  EXPECT_FALSE(withId(b, "go.tasks").front()->enabled);
  EXPECT_FALSE(withId(b, "note.pin").front()->enabled);
  // Positions in the fixed Quillet menu: 0 is About Quillet, 1 is Check for Updates…, the one
  // action refused above.
  EXPECT_FALSE(top(b, "Quillet").items[1].enabled);
  EXPECT_TRUE(top(b, "Quillet").items[0].enabled);
}

TEST(MenuBuilderTest, KeyEquivalentsOfNamedKeys) {
  // Named keys become single characters. F1 to F12 run on from U+F704, so f12 is eleven further,
  // at U+F70F. Names outside that range, such as f0 and f13, come back unchanged, as a plain
  // letter does.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"space", " "}, {"return", "\r"}, {"escape", "\x1b"}, {"tab", "\t"}, {"delete", "\b"},
      {"up", "\xEF\x9C\x80"}, {"right", "\xEF\x9C\x83"}, {"f1", "\xEF\x9C\x84"}, {"f12", "\xEF\x9C\x8F"},
      {"f13", "f13"}, {"f0", "f0"}, {"k", "k"}};
  for (const auto& [key, want] : cases) EXPECT_EQ(MenuBuilder::parseKeyEquivalent(key), want) << key;
  EXPECT_EQ(accelerator(MenuBuilder::parseKeyEquivalent("up"), M::command | M::option), "<Alt><Control>Up");
  EXPECT_EQ(accelerator(MenuBuilder::parseKeyEquivalent("f12"), {}), "F12");
  // Modifiers without a key give no accelerator at all, which menu_commands.cpp relies on to leave
  // such nodes without one.
  EXPECT_EQ(accelerator("", M::command), "");
}

}  // namespace
}  // namespace quillet
