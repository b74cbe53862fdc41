/*
 * Checks the recorder's reading of key presses and the text a shortcut is shown with. No button is
 * built: the first test hands made-up key values and modifier states straight to recorderKey, and
 * the second compares Shortcut's own label with the one GTK makes for the same keys.
 */
#include "shortcut_recorder_button.h"

#include <gtest/gtest.h>

#include "quillet/platform/global_hot_key.h"

namespace quillet::gtk {
namespace {

// Each row goes through recorderKey and then Shortcut's text form, so a wrong key and a wrong
// modifier both show up as a text mismatch.
TEST(RecorderKeyTest, KeyEventsReadAsTheRecordersKeysAndModifiers) {
  struct Case {
    guint keyval;
    int state;
    const char* shortcut;  // the text form, or "" for no key name
  };
  // Kept as int because combining GDK's flags with | gives an int in C++; the call casts the
  // result back.
  const int ctrl = GDK_CONTROL_MASK, alt = GDK_MOD1_MASK, super = GDK_SUPER_MASK, shift = GDK_SHIFT_MASK;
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
    RecorderKey key = recorderKey(c.keyval, static_cast<GdkModifierType>(c.state), false);
    EXPECT_FALSE(key.escape);
    // A row without a key name ends here, so its modifiers are not compared.
    if (!*c.shortcut) {
      EXPECT_EQ(key.key, std::nullopt) << gdk_keyval_name(c.keyval);
      continue;
    }
    // Must stop the test on failure, since the next line dereferences the optional.
    ASSERT_TRUE(key.key) << gdk_keyval_name(c.keyval);
    EXPECT_EQ(Shortcut(*key.key, key.modifiers).description(), c.shortcut);
  }
  EXPECT_TRUE(recorderKey(GDK_KEY_Escape, GDK_CONTROL_MASK, false).escape);
  // A modifier press is known by its key value alone, or by the flag alone even when the key value
  // is a letter.
  EXPECT_TRUE(recorderKey(GDK_KEY_Control_L, GDK_CONTROL_MASK, false).modifierOnly);
  EXPECT_TRUE(recorderKey(GDK_KEY_a, GdkModifierType(0), true).modifierOnly);
}

// The settings show a shortcut as GTK's accelerator label shows the same keys, with "cmd" on
// Control, "alt" on Alt and "ctrl" on Super.
TEST(RecorderKeyTest, ShortcutsShowAsGtksAcceleratorLabels) {
  for (const char* text : {"shift+cmd+space", "alt+cmd+k", "ctrl+cmd+a", "ctrl+alt+shift+cmd+1", "shift+cmd+tab",
                           "alt+delete", "alt+cmd+left", "cmd+[", "cmd+,", "cmd+\\", "cmd+`", "cmd+/", "cmd+return",
                           "alt+escape", "cmd+f5", "shift+cmd+down"}) {
    const std::optional<Shortcut> shortcut = Shortcut::parse(text);
    ASSERT_TRUE(shortcut) << text;
    const std::optional<std::string> sym = platform::GlobalHotKey::keySym(shortcut->key());
    ASSERT_TRUE(sym) << text;
    using M = Shortcut::Modifiers;
    const M m = shortcut->modifiers();
    // The reverse of recorderKey's mapping: "shift+cmd+space" gives GDK_CONTROL_MASK |
    // GDK_SHIFT_MASK.
    const int mask = (m.contains(M::command) ? GDK_CONTROL_MASK : 0) | (m.contains(M::option) ? GDK_MOD1_MASK : 0) |
                     (m.contains(M::control) ? GDK_SUPER_MASK : 0) | (m.contains(M::shift) ? GDK_SHIFT_MASK : 0);
    // GTK allocates the label; a failed EXPECT_EQ does not return, so g_free still runs.
    gchar* label = gtk_accelerator_get_label(gdk_keyval_from_name(sym->c_str()), static_cast<GdkModifierType>(mask));
    EXPECT_EQ(shortcut->label(), label) << text;
    g_free(label);
  }
}

}  // namespace
}  // namespace quillet::gtk
