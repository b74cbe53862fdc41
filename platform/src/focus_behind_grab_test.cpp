#include "quillet/platform/focus_behind_grab.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet::platform {
namespace {

struct Change {
  bool in;
  FocusMode mode;
  FocusDetail detail;
};

constexpr auto kIn = true, kOut = false;
using M = FocusMode;
using D = FocusDetail;

// Each case: the window's focus changes in the order the X server sends them, and whether
// the window then counts as active while the toolkit says it is not.
TEST(FocusBehindGrabTest, AGrabHidesNoFocusButARealMoveDoes) {
  struct Case {
    std::string name;
    std::vector<Change> changes;
    bool active;
  } cases[] = {
      {"nothing happened", {}, false},
      // A global shortcut's key goes down while the window has the focus (the toplevel sees
      // the focus leave its focus child for the grab window, the root).
      {"a shortcut's grab took the focus", {{kOut, M::grab, D::virtualCrossing}}, true},
      {"taken straight from the window", {{kOut, M::grab, D::ancestor}}, true},
      {"an XInput 2 passive grab", {{kOut, M::passiveGrab, D::nonlinearVirtual}}, true},
      {"the key came up", {{kOut, M::grab, D::virtualCrossing}, {kIn, M::ungrab, D::virtualCrossing}}, false},
      {"the passive grab ended", {{kOut, M::passiveGrab, D::virtualCrossing}, {kIn, M::passiveUngrab, D::virtualCrossing}}, false},
      // While the grab holds, the window manager gives the focus to another window.
      {"moved away behind the grab", {{kOut, M::grab, D::nonlinear}, {kOut, M::whileGrabbed, D::nonlinear}}, false},
      {"given to the window behind the grab", {{kIn, M::whileGrabbed, D::nonlinear}}, true},
      {"then a plain change", {{kOut, M::grab, D::nonlinear}, {kOut, M::normal, D::nonlinear}}, false},
      // Focus moving between the toplevel and its focus child, or following the pointer, is
      // not the window's: the grab's mark stays.
      {"inside the window",
       {{kOut, M::grab, D::virtualCrossing}, {kIn, M::normal, D::inferior}, {kOut, M::whileGrabbed, D::inferior}},
       true},
      {"the pointer's window", {{kOut, M::grab, D::virtualCrossing}, {kOut, M::normal, D::pointer}}, true},
      {"pointer root and none", {{kIn, M::whileGrabbed, D::pointerRoot}, {kIn, M::whileGrabbed, D::detailNone}}, false},
  };
  for (const Case& c : cases) {
    FocusBehindGrab focus;
    for (const Change& change : c.changes) focus.focusChanged(change.in, change.mode, change.detail);
    EXPECT_EQ(focus.isActive(false), c.active) << c.name;
    EXPECT_TRUE(focus.isActive(true)) << c.name;  // the toolkit's yes always holds
  }
}

TEST(FocusBehindGrabTest, AHiddenWindowHoldsNoFocus) {
  FocusBehindGrab focus;
  focus.focusChanged(kOut, M::grab, D::virtualCrossing);
  focus.forget();
  EXPECT_FALSE(focus.isActive(false));
}

}  // namespace
}  // namespace quillet::platform
