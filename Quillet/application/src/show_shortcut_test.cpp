/*
 * Checks the path from the stored preference to the key binding and back to the handler, with a
 * fake binder in place of the window system and a loop that is run by hand. The binder records
 * each bind call, and the fixture counts toggles and collects log lines.
 */
#include "quillet/application/show_shortcut.h"

#include <gtest/gtest.h>

#include "testing/fake_hot_key_binder.h"
#include "testing/manual_loop.h"
#include "testing/temp_folder.h"

namespace quillet {
namespace {


class ShowShortcutTest : public ::testing::Test {
 protected:

  // Without a text nothing is written, so a fresh fixture falls back to the default shortcut.
  bool registerWith(std::optional<std::string> text) {
    if (text) {
      EXPECT_TRUE(prefs_.d().set(pref::showAppShortcut, *text).ok());
    }
    return registerShowShortcut(prefs_, hotKey_, [this](uint32_t) { ++toggles_; },
                                [this](std::string_view line) { log_.emplace_back(line); });
  }

  // Members are built in this order and destroyed in reverse: prefs_ needs the folder, and hotKey_
  // needs the loop, binder and registry before it.
  platform::testing::TempFolder folder_{"quillet-shortcut"};
  Preferences prefs_{folder_ / "preferences.json"};
  platform::testing::ManualLoop loop_;
  platform::testing::FakeHotKeyBinder binder_;
  platform::HotKeyRegistry registry_;
  platform::GlobalHotKey hotKey_{loop_, binder_, registry_};
  int toggles_ = 0;
  std::vector<std::string> log_;
};

TEST_F(ShowShortcutTest, TheDefaultShortcutTogglesInALaterTurn) {
  EXPECT_TRUE(registerWith(std::nullopt));
  EXPECT_EQ(binder_.calls, std::vector<std::string>{"bind <Control><Shift>space"});
  binder_.press("<Control><Shift>space");
  // The press only queues the handler. It runs when the loop does, not inside the binder's
  // callback.
  EXPECT_EQ(toggles_, 0);
  loop_.runUntilIdle();
  EXPECT_EQ(toggles_, 1);
  EXPECT_TRUE(log_.empty());
}

TEST_F(ShowShortcutTest, ModifiersMapToTheirKeyboardKeys) {
  // cmd becomes <Control>, opt <Alt> and ctrl <Super>, so the ctrl of the text is not the
  // keyboard's Control.
  EXPECT_TRUE(registerWith("ctrl+opt+cmd+shift+k"));
  EXPECT_EQ(binder_.calls.back(), "bind <Control><Alt><Super><Shift>k");
  EXPECT_TRUE(registerWith("cmd+enter"));  // parsed as "return"
  EXPECT_EQ(binder_.calls.back(), "bind <Control>Return");
}

TEST_F(ShowShortcutTest, AnUnparsableTextOnlyUnregisters) {
  // Registers first, so that the checks below show a live binding being removed.
  ASSERT_TRUE(registerWith(std::nullopt));
  EXPECT_FALSE(registerWith("cmd+shift+"));
  EXPECT_FALSE(hotKey_.isRegistered());
  EXPECT_TRUE(binder_.bound.empty());
  EXPECT_TRUE(log_.empty());
}

TEST_F(ShowShortcutTest, UnavailableShortcutsAreLoggedWithTheReason) {
  // Each named as the desktop writes shortcuts, as Settings shows them.
  const std::pair<const char*, const char*> refused[] = {
      {"shift+space", "Shift+Space"}, {"f5", "F5"}, {"cmd++", "Ctrl++"}, {"cmd+\xc3\xa9", "Ctrl+\xc3\x89"}};
  for (const auto& [text, label] : refused) {
    log_.clear();
    EXPECT_FALSE(registerWith(text)) << text;
    // These texts do parse, since an unparsable one would log nothing. The refusal comes from the
    // registration.
    ASSERT_EQ(log_.size(), 2u) << text;
    EXPECT_EQ(log_[0], std::string("Show Quillet shortcut ") + label + " is not available");
  }
  EXPECT_TRUE(binder_.calls.empty());  // refused before the window system was asked

  log_.clear();
  // Marks the combination as held elsewhere, so this refusal comes from the binder and its reason
  // reaches the second line.
  binder_.taken.insert("<Control><Shift>space");
  EXPECT_FALSE(registerWith("cmd+shift+space"));
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "Show Quillet shortcut Shift+Ctrl+Space is not available",
                      "Show Quillet shortcut: <Control><Shift>space is taken by another application"}));
}

}  // namespace
}  // namespace quillet
