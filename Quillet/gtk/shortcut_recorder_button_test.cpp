/*
 * Runs a table of key values and modifier states through the key reading and compares the
 * resulting shortcut's text, then checks Escape and lone modifier presses separately.
 */
#include "shortcut_recorder_button.h"

#include <gtest/gtest.h>

namespace quillet::gtk {
namespace {

TEST(RecorderKeyTest, KeyEventsReadAsTheRecordersKeysAndModifiers) {
  struct Case {
    guint keyval;
    int state;
    const char* shortcut;  // the text form, or "" for no key name
  };
  const int ctrl = GDK_CONTROL_MASK, alt = GDK_MOD1_MASK, super = GDK_SUPER_MASK, shift = GDK_SHIFT_MASK;
  // The text lists modifiers in its own fixed order, whatever the order in the mask: super | ctrl
  // reads "ctrl+cmd+a".
  const Case cases[] = {
      {GDK_KEY_k, ctrl | alt, "alt+cmd+k"},
      {GDK_KEY_a, super | ctrl, "ctrl+cmd+a"},
      {GDK_KEY_A, shift | ctrl, "shift+cmd+a"},
      {GDK_KEY_k, ctrl | GDK_LOCK_MASK | GDK_MOD2_MASK, "cmd+k"},  // Caps Lock and Num Lock
      {GDK_KEY_KP_Enter, ctrl, "cmd+return"},
      {GDK_KEY_ISO_Left_Tab, ctrl | shift, "shift+cmd+tab"},
      {GDK_KEY_BackSpace, alt, "alt+delete"},
      {GDK_KEY_Left, ctrl | alt, "alt+cmd+left"},
      {GDK_KEY_space, ctrl, "cmd+space"},
      {GDK_KEY_bracketleft, ctrl, "cmd+["},
      {GDK_KEY_exclam, ctrl | shift, ""},  // Shift+1
      {GDK_KEY_F5, ctrl, ""},
      {GDK_KEY_eacute, ctrl, ""},
  };
  for (const auto& c : cases) {
    RecorderKey key = recorder_key(c.keyval, static_cast<GdkModifierType>(c.state), false);
    EXPECT_FALSE(key.escape);
    // An empty text means that the press must yield no key at all, as with F5.
    if (!*c.shortcut) {
      EXPECT_EQ(key.key, std::nullopt) << gdk_keyval_name(c.keyval);
      continue;
    }
    // Guards the dereference below, which needs a key.
    ASSERT_TRUE(key.key) << gdk_keyval_name(c.keyval);
    EXPECT_EQ(Shortcut(*key.key, key.modifiers).description(), c.shortcut);
  }
  // Escape is reported even while Control is held.
  EXPECT_TRUE(recorder_key(GDK_KEY_Escape, GDK_CONTROL_MASK, false).escape);
  EXPECT_TRUE(recorder_key(GDK_KEY_Control_L, GDK_CONTROL_MASK, false).modifierOnly);
  // The third argument marks a modifier press by itself, here with an ordinary letter and no
  // state.
  EXPECT_TRUE(recorder_key(GDK_KEY_a, GdkModifierType(0), true).modifierOnly);
}

}  // namespace
}  // namespace quillet::gtk
