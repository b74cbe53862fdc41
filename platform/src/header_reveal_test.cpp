/*
 * Plays sequences of pointer moves and menu changes into a HeaderReveal and checks whether the
 * header shows. The table covers full screen, one fresh object per case; the second test carries
 * one object in and out of full screen and changes its height.
 */
#include "quillet/platform/header_reveal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet::platform {
namespace {

// One step: the pointer's height (none: it left the window), or the menu opening or closing.
struct Step {
  // The kind decides which of the other fields counts: y for a pointer step, open for a menu step.
  enum { pointer, menu } kind;
  std::optional<double> y;
  bool open = false;
};
Step at(std::optional<double> y) { return {Step::pointer, y}; }
Step menu(bool open) { return {Step::menu, std::nullopt, open}; }

TEST(HeaderRevealTest, InFullScreenTheTopEdgeBringsTheHeaderDownUntilThePointerLeavesIt) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    bool shown;
  } cases[] = {
      {"just entered", {}, false},
      {"pointer in the page", {at(300)}, false},
      {"pointer at the top edge", {at(0)}, true},
      {"just below the edge", {at(3)}, false},
      {"at the edge, then over the header", {at(1), at(30), at(51.5)}, true},
      {"over the header without touching the edge", {at(300), at(30)}, false},
      {"then below the header", {at(0), at(30), at(52)}, false},
      {"then out of the window", {at(0), at(30), at(std::nullopt)}, false},
      {"menu open, pointer in the page", {menu(true), at(300)}, true},
      {"menu closed with the pointer in the page", {menu(true), menu(false), at(300)}, false},
      {"menu closed with the pointer over the revealed header", {at(0), menu(true), menu(false), at(20)}, true},
  };
  // With a height of 52, a pointer at 51.5 is still over the header and one at 52 is already below
  // it. At 3 the pointer is over the header but not at the edge, so a hidden header stays hidden.
  for (const Case& c : cases) {
    HeaderReveal reveal(52);
    reveal.setFullScreen(true);
    for (const Step& s : c.steps) {
      if (s.kind == Step::pointer) {
        reveal.pointerMoved(s.y);
      } else {
        reveal.setMenuOpen(s.open);
      }
    }
    EXPECT_EQ(reveal.shown(), c.shown) << c.name;
  }
}

TEST(HeaderRevealTest, OutOfFullScreenTheHeaderAlwaysShowsAndARevealEndsWithFullScreen) {
  HeaderReveal reveal(52);
  reveal.pointerMoved(300);
  EXPECT_TRUE(reveal.shown());
  reveal.setFullScreen(true);
  reveal.pointerMoved(0);
  ASSERT_TRUE(reveal.shown());
  reveal.setFullScreen(false);
  EXPECT_TRUE(reveal.shown());
  reveal.setFullScreen(true);  // again: hidden until the pointer comes to the edge
  EXPECT_FALSE(reveal.shown());
  // With the new height 25 lies below the header and hides it; under the old 52 it would have
  // stayed.
  reveal.setHeight(20);
  reveal.pointerMoved(0);
  reveal.pointerMoved(25);
  EXPECT_FALSE(reveal.shown());
}

}  // namespace
}  // namespace quillet::platform
