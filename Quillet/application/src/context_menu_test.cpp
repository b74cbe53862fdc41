/*
 * Gives contextMenuRequest payloads, built directly or parsed from JSON, and checks the entries
 * and the position that come back. The entry tests cover skipped items, the length limits, the
 * nesting depth and the text commands; the last test runs a table of positions through one 800 by
 * 600 view.
 */
#include "quillet/application/context_menu.h"

#include <gtest/gtest.h>

#include "quillet/json_text.h"

namespace quillet {
namespace {

using K = platform::ContextMenuEntry::Kind;

// Nothing is checked on the way, so the text has to be valid JSON with an object at the top.
Object parse(const std::string& json) { return *value_from_json(json_from_text(json))->if_object(); }

Value item(const std::string& id, const std::string& title) { return Object{{"id", id}, {"title", title}}; }

TEST(ContextMenuTest, ItemsAreCheckedCutAndLimited) {
  Array items = {Value(7), Value("text"), Object{{"title", "no id"}}, Object{{"id", "no title"}},
                 Object{{"separator", true}, {"id", "ignored"}},
                 Object{{"id", "del"}, {"title", "Delete_<&>"}, {"destructive", true}, {"enabled", false}},
                 item("long", std::string(100, 'a'))};
  // Seven elements stand before these, so the cap of 60 takes in n0 to n52 and leaves out the last
  // 17. Three of the seven give entries: 3 + 53 = 56.
  for (int i = 0; i < 70; ++i) items.push_back(item("n" + std::to_string(i), "N"));
  auto r = contextMenuRequest(Object{{"items", items}}, 1.0, 800, 600);
  // 60 elements looked at: 5 skipped, a separator, two items and 53 more.
  ASSERT_EQ(r.entries.size(), 56u);
  // The separator flag is read before the id, so the id "ignored" plays no part.
  EXPECT_EQ(r.entries[0].kind, K::separator);
  EXPECT_EQ(r.entries[1].title, "Delete_<&>");
  EXPECT_TRUE(r.entries[1].destructive);
  EXPECT_FALSE(r.entries[1].enabled);
  EXPECT_EQ(r.entries[2].title, std::string(80, 'a'));
  EXPECT_EQ(r.entries.back().id, "n52");

  // Characters, not bytes: 90 two-byte letters keep 80.
  std::string accents;
  for (int i = 0; i < 90; ++i) accents += "é";
  auto cut = contextMenuRequest(Object{{"items", Array{item("e", accents)}}}, 1.0, 800, 600);
  // Each é takes two bytes in UTF-8, so 80 of them make 160.
  EXPECT_EQ(cut.entries[0].title.size(), 160u);
}

TEST(ContextMenuTest, SubmenusReachThreeLevels) {
  auto r = contextMenuRequest(parse(R"({"items":[{"id":"a","title":"A","submenu":[
      {"id":"b","title":"B","submenu":[{"id":"c","title":"C","submenu":[{"id":"d","title":"D"}]}]}]}]})"),
                                1.0, 800, 600);
  ASSERT_EQ(r.entries.size(), 1u);
  // a is read at depth 0, b at 1 and c at 2, where submenus are no longer read, so d is lost. A
  // missing level makes at() throw instead of reading past the end.
  const auto& c = r.entries[0].submenu.at(0).submenu.at(0);
  EXPECT_EQ(c.id, "c");
  EXPECT_TRUE(c.submenu.empty());
}

TEST(ContextMenuTest, TextFieldsGetCutCopyPaste) {
  auto none = contextMenuRequest(parse(R"({"text":{}})"), 1.0, 800, 600);
  ASSERT_EQ(none.entries.size(), 3u);
  EXPECT_EQ(none.entries[0].kind, K::cut);
  EXPECT_FALSE(none.entries[0].enabled);
  EXPECT_FALSE(none.entries[1].enabled);
  EXPECT_TRUE(none.entries[2].enabled);
  auto with = contextMenuRequest(parse(R"({"items":[{"id":"a","title":"A"}],"text":{"selection":true}})"), 1.0, 800, 600);
  // One page item, the separator between the groups and the three text commands.
  ASSERT_EQ(with.entries.size(), 5u);
  EXPECT_EQ(with.entries[1].kind, K::separator);
  EXPECT_TRUE(with.entries[2].enabled);
}

TEST(ContextMenuTest, PlaceIsZoomedAndKeptInTheView) {
  struct Case {
    Object payload;
    double zoom, x, y;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The view is 800 by 600. In the third case 1e12 times 10 is still finite and stops at the edge,
  // while 1e308 times 10 overflows to infinity and falls back to 0.
  const std::vector<Case> cases = {
      {Object{{"x", 100}, {"y", 10}}, 1.5, 150, 15},
      {Object{}, 2.0, 0, 0},
      {Object{{"x", 1e12}, {"y", -5}}, 10.0, 800, 0},   // far outside: kept in the view
      {Object{{"x", 1e308}, {"y", 1e308}}, 10.0, 0, 0},  // the product is no finite number
      {Object{{"x", inf}, {"y", 20.5}}, 1.0, 0, 20.5},
      {Object{{"x", 10}, {"y", 10}}, std::numeric_limits<double>::quiet_NaN(), 10, 10},
  };
  for (const auto& c : cases) {
    auto r = contextMenuRequest(c.payload, c.zoom, 800, 600);
    EXPECT_DOUBLE_EQ(r.x, c.x);
    EXPECT_DOUBLE_EQ(r.y, c.y);
  }
}

}  // namespace
}  // namespace quillet
