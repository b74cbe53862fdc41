/*
 * Checks parsing, the two written forms, the modifier set, the reserved set and the resolver.
 * Expected shortcuts are built through the constructor or by parsing, so the later tests lean on
 * the parse table being right. The resolver test sends its requests through a single call, where
 * the order of the rows decides who is granted what.
 */
#include "quillet/shortcut.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

using M = Shortcut::Modifiers;

TEST(Shortcut, ParsesTheTextForm) {
  // The two long texts ending in "k" are exactly 40 characters once trimmed and pass; ending in
  // "f1" makes 41 and fails. The no-break space is a literal of its own because a hex escape takes
  // in every hex digit that follows, and the "c" of "cmd" is one.
  struct Case {
    std::string text;
    std::optional<Shortcut> expected;
  } cases[] = {
      {"cmd+shift+space", Shortcut("space", {M::command, M::shift})},
      {"  CMD+Shift+K \t", Shortcut("k", {M::command, M::shift})},
      {"\xC2\xA0" "cmd+k", Shortcut("k", M::command)},  // no-break space is trimmed
      {"cmd+k\n", std::nullopt},                          // line breaks are not
      {"cmd + k", std::nullopt},
      {"k", Shortcut("k", {})},
      {"f5", Shortcut("f5", {})},
      {"cmd+", std::nullopt},
      {"+k", std::nullopt},
      {"cmd++", Shortcut("+", M::command)},
      {"++", std::nullopt},
      {"cmd+++", std::nullopt},
      {"ctrl+enter", Shortcut("return", M::control)},
      {"esc", Shortcut("escape", {})},
      {"meta+k", Shortcut("k", M::command)},
      {"opt+alt+option+x", Shortcut("x", M::option)},
      {"control+command+q", Shortcut("q", {M::control, M::command})},
      {"super+k", std::nullopt},
      {"hyper+k", std::nullopt},
      {"fn+k", std::nullopt},
      {"cmd+cmd+k", Shortcut("k", M::command)},
      {"cmd+f13", std::nullopt},
      {"cmd+home", std::nullopt},
      {"cmd+pageup", std::nullopt},
      {"cmd+\xC3\xA9", Shortcut("\xC3\xA9", M::command)},
      {"cmd+\xC3\x89", Shortcut("\xC3\xA9", M::command)},  // lower-cased beyond ASCII
      {"cmd+e\xCC\x81", Shortcut("e\xCC\x81", M::command)},  // one character, two code points
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"ctrl+alt+shift+cmd+control+option+meta+k", Shortcut("k", {M::control, M::option, M::shift, M::command})},
      {"  ctrl+alt+shift+cmd+control+option+meta+k  ", Shortcut("k", {M::control, M::option, M::shift, M::command})},
      {"ctrl+alt+shift+cmd+control+option+meta+f1", std::nullopt},  // 41 characters
  };
  // A failed EXPECT lets the loop go on, so the text is printed to tell which row failed.
  for (const Case& c : cases) EXPECT_EQ(Shortcut::parse(c.text), c.expected) << c.text;
}

TEST(Shortcut, WritesCanonicalFormsAndTheDesktopsLabels) {
  struct Case {
    const char* text;
    const char* description;
    const char* label;
    // The modifier rule on its own: "f5" is false here, although the resolver still grants
    // function keys.
    bool global;
  } cases[] = {
      {"cmd+shift+space", "shift+cmd+space", "Shift+Ctrl+Space", true},
      {"cmd+alt+shift+ctrl+k", "ctrl+alt+shift+cmd+k", "Shift+Ctrl+Alt+Super+K", true},
      {"cmd++", "cmd++", "Ctrl++", true},
      {"ctrl+enter", "ctrl+return", "Super+Return", true},
      {"alt+esc", "alt+escape", "Alt+Escape", true},
      {"f5", "f5", "F5", false},
      {"shift+k", "shift+k", "Shift+K", false},
      {"cmd+,", "cmd+,", "Ctrl+,", true},
      {"cmd+\\", "cmd+\\", "Ctrl+Backslash", true},
      {"cmd+\xC3\x9F", "cmd+\xC3\x9F", "Ctrl+\xC3\x9F", true},
      {"cmd+\xC3\xA9", "cmd+\xC3\xA9", "Ctrl+\xC3\x89", true},
      {"shift+tab", "shift+tab", "Shift+Tab", false},
      {"cmd+delete", "cmd+delete", "Ctrl+BackSpace", true},
      {"cmd+left", "cmd+left", "Ctrl+Left", true},
  };
  for (const Case& c : cases) {
    auto s = Shortcut::parse(c.text);
    // ASSERT and not EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(s->description(), c.description);
    EXPECT_EQ(s->label(), c.label);
    EXPECT_EQ(s->is_usable_as_global_hot_key(), c.global) << c.text;
    // The canonical form has to read back as the same shortcut, even for "cmd++", where the key is
    // the separator.
    EXPECT_EQ(Shortcut::parse(s->description()), s);
  }
  // The constructor lower-cases its key as parse does.
  EXPECT_EQ(Shortcut("K", M::command), Shortcut::parse("cmd+k"));
}

TEST(Shortcut, ModifierSetAlgebra) {
  M m{M::command, M::shift};
  // Pins the numeric value of this set; the hash of a shortcut is computed from that number.
  EXPECT_EQ(m.raw_value(), 3);
  EXPECT_TRUE(m.contains(M::shift));
  // Asking for a set means asking for all of it: shift is present but option is not.
  EXPECT_FALSE(m.contains({M::shift, M::option}));
  EXPECT_TRUE(M(M::shift).is_subset_of(m));
  EXPECT_TRUE(m.is_disjoint_with({M::option, M::control}));
  // Shift is on both sides and drops out, which leaves command and option.
  EXPECT_EQ((m ^ M{M::shift, M::option}), (M{M::command, M::option}));
  EXPECT_EQ(m.subtracting(M::command), M::shift);
  // From here on m changes, so the order of the lines matters. Insert reports whether something
  // was added: shift was there already, control was not. Removing command then leaves shift and
  // control.
  EXPECT_FALSE(m.insert(M::shift));
  EXPECT_TRUE(m.insert(M::control));
  EXPECT_TRUE(m.remove(M::command));
  EXPECT_EQ(m, (M{M::shift, M::control}));
  EXPECT_TRUE(M().empty());
}

TEST(Shortcut, ReservedSetHoldsTwentyFour) {
  // A set silently swallows a key listed twice, so the size shows up a duplicate as well as a
  // missing entry.
  EXPECT_EQ(Shortcut::reserved().size(), 24u);
  for (const char* text : {"cmd+q", "cmd+,", "cmd+`", "cmd+?", "cmd+tab", "cmd+shift+z", "alt+cmd+escape",
                           "ctrl+cmd+space", "ctrl+cmd+f"}) {
    EXPECT_TRUE(Shortcut::reserved().contains(*Shortcut::parse(text))) << text;
  }
  // Ten names and f1 to f12. "enter" is counted although parse replaces it by "return".
  EXPECT_EQ(Shortcut::named_keys().size(), 22u);
}

TEST(ShortcutResolver, GrantsEligibleFreeShortcutsFirstComeFirstServed) {
  const std::unordered_set<Shortcut> taken{*Shortcut::parse("cmd+shift+space"), *Shortcut::parse("cmd+j")};
  // "bare" and "shifted" lack a strong enough modifier. "quit", "prefs", "redo" and "full" ask for
  // reserved shortcuts. "native" names a taken one with its modifiers in another order. "second"
  // loses to "first" because case is folded, and "again" asks for cmd+1, which "twice" claimed
  // before moving on to cmd+2.
  auto granted = ShortcutResolver::resolve(
      {
          {"none", std::nullopt},
          {"junk", "cmd+"},
          {"bare", "k"},
          {"shifted", "shift+k"},
          {"quit", "cmd+q"},
          {"prefs", "cmd+,"},
          {"redo", "cmd+shift+z"},
          {"full", "ctrl+cmd+f"},
          {"native", "shift+cmd+space"},
          {"taken", "cmd+j"},
          {"first", "cmd+k"},
          {"second", "CMD+K"},
          {"fkey", "f5"},
          {"fkey-shift", "shift+f6"},
          {"alt", "alt+n"},
          {"twice", "cmd+1"},
          {"twice", "cmd+2"},
          {"again", "cmd+1"},
      },
      taken);
  const std::map<std::string, Shortcut> expected{
      {"first", *Shortcut::parse("cmd+k")},  {"fkey", *Shortcut::parse("f5")},
      {"fkey-shift", *Shortcut::parse("shift+f6")}, {"alt", *Shortcut::parse("alt+n")},
      {"twice", *Shortcut::parse("cmd+2")},  // a later grant overwrites; cmd+1 stays used
  };
  // Comparing whole maps also catches a grant that should not be there.
  EXPECT_EQ(granted, expected);
}

}  // namespace
}  // namespace quillet
