/*
 * Checks the General pane against fake alerts, a fake login item and real preferences in a
 * temporary folder. The service callbacks log their names in calls, so a test can compare which
 * ran and in what order. Notification answers are queued in pendingAnswers, and a test gives them
 * when it chooses, as a slow desktop would.
 */
#include "quillet/settings/general_settings.h"

#include <gtest/gtest.h>

#include "testing/fake_alerts.h"
#include "testing/fake_login_item.h"
#include "testing/temp_folder.h"

namespace quillet {
namespace {

using platform::testing::FakeAlerts;
using platform::testing::FakeLoginItem;
using platform::testing::readFileText;
using platform::testing::TempFolder;
using platform::testing::writeFileText;
using T = GeneralSettings::Toggle;

class GeneralSettingsTest : public ::testing::Test {
 protected:
  GeneralSettingsServices services() {
    GeneralSettingsServices s;
    s.loginItem = &login;
    s.registerHotKey = [this] {
      calls.push_back("register");
      return hotKeyFree;
    };
    s.unregisterHotKey = [this] { calls.push_back("unregister"); };
    s.updateStatusItem = [this] { calls.push_back("statusItem"); };
    s.clearBadge = [this] { calls.push_back("clearBadge"); };
    // Keeps the answer callback instead of calling it, so the warning stays unchanged until a test
    // runs it.
    s.notificationsDenied = [this](std::function<void(bool)> answer) { pendingAnswers.push_back(answer); };
    s.alerts = {&alerts, [] { return nullptr; }};
    return s;
  }
  // Reads the file itself, so a test sees what has reached the disk, not just what Preferences
  // holds in memory.
  std::string file() { return readFileText(folder / "preferences.json"); }

  TempFolder folder{"quillet-general"};
  std::unique_ptr<Preferences> prefs = std::make_unique<Preferences>(folder / "preferences.json");
  FakeLoginItem login;
  FakeAlerts alerts;
  bool hotKeyFree = true;
  std::vector<std::string> calls;
  std::vector<std::function<void(bool)>> pendingAnswers;
  // Declared last because services() takes the addresses of login and alerts, and prefs must
  // exist; members are built in this order and destroyed in reverse.
  GeneralSettings pane{*prefs, services()};
};

TEST_F(GeneralSettingsTest, DefaultsAndValuesOfTheWrongTypeShowTheDefaults) {
  writeFileText(folder / "preferences.json",
                R"({"showAppShortcut": 42, "keepInMenuBar": "yes", "windowAnimation": 3, "dockBadge": 1})");
  // The fixture's Preferences was built before the file was written, so a new one has to read it.
  // The fixture's pane still refers to the replaced object, so this test uses only fresh.
  prefs = std::make_unique<Preferences>(folder / "preferences.json");
  GeneralSettings fresh(*prefs, services());
  fresh.refresh();
  const auto& s = fresh.state();
  EXPECT_TRUE(s.menuBar);
  EXPECT_TRUE(s.statusItem);
  EXPECT_FALSE(s.login);
  EXPECT_FALSE(s.startHiddenEnabled);
  ASSERT_TRUE(s.shortcut);
  // The fallback text "cmd+shift+space" is labelled with Ctrl for cmd.
  EXPECT_EQ(s.shortcut->label(), "Shift+Ctrl+Space");
  EXPECT_EQ(s.note, GeneralSettings::kShortcutNote);
  EXPECT_EQ(s.animation, WindowAnimation::origami);
  EXPECT_FALSE(s.badge);
}

TEST_F(GeneralSettingsTest, StoredShortcutThatDoesNotParseShowsNone) {
  prefs->d().set(pref::showAppShortcut, "hyper+k");
  pane.refresh();
  EXPECT_EQ(pane.state().shortcut, std::nullopt);
}

TEST_F(GeneralSettingsTest, EachToggleWritesItsPreferenceAtOnce) {
  pane.refresh();
  pane.toggled(T::menuBar, false);
  pane.toggled(T::statusItem, false);
  pane.toggled(T::startHidden, false);
  pane.toggled(T::badge, true);
  // Turned on and off again so that the badge also ends as false for the loop below, and to show
  // that only turning it off clears the badge: one "clearBadge" for two toggles.
  pane.toggled(T::badge, false);
  const std::string json = file();
  for (const char* key : {"keepInMenuBar", "showStatusItem", "startHiddenAtLogin", "dockBadge"}) {
    EXPECT_NE(json.find(std::string("\"") + key + "\": false"), std::string::npos) << key << " in " << json;
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"statusItem", "clearBadge"}));
}

TEST_F(GeneralSettingsTest, NotificationWarningShowsOnlyWhenDeniedAndOn) {
  pane.refresh();
  ASSERT_EQ(pendingAnswers.size(), 1u);
  // No preference is stored yet, which counts as on, so a denial is enough for the warning.
  pendingAnswers.back()(true);
  EXPECT_TRUE(pane.state().notificationWarning);
  pane.toggled(T::notifications, false);
  // Turning the switch off asked the desktop again, so this is the second queued answer: denied,
  // but no longer wanted.
  pendingAnswers.back()(true);
  EXPECT_FALSE(pane.state().notificationWarning);
  EXPECT_EQ(prefs->d().boolValue(pref::notifications), false);
}

TEST_F(GeneralSettingsTest, LoginItemFollowsTheSystemAndAFailureShowsAnAlert) {
  pane.refresh();
  pane.toggled(T::login, true);
  EXPECT_TRUE(pane.state().login);
  EXPECT_TRUE(pane.state().startHiddenEnabled);
  pane.toggled(T::login, false);
  // Set only after the item is off again, so the failed attempt must leave the switch off.
  login.failure = "The folder cannot be written";
  pane.toggled(T::login, true);
  EXPECT_FALSE(pane.state().login);
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].alert.message, "Couldn't change the login item");
  // rfind from position 0 can match only at the start, so this tests the prefix: the system's
  // reason comes first, then a blank line and the advice.
  EXPECT_EQ(alerts.shown[0].alert.informative.rfind("The folder cannot be written\n\n", 0), 0u);
  EXPECT_EQ(login.calls, (std::vector<std::string>{"register", "unregister", "register"}));
}

TEST_F(GeneralSettingsTest, ChosenShortcutIsStoredAndATakenOneWarns) {
  pane.refresh();
  pane.shortcutChosen(Shortcut("k", {Shortcut::Modifiers::command, Shortcut::Modifiers::option}));
  // The stored text has its own modifier order: command was given first, yet alt comes before cmd.
  EXPECT_EQ(prefs->d().stringValue(pref::showAppShortcut), "alt+cmd+k");
  EXPECT_FALSE(pane.state().noteIsWarning);
  hotKeyFree = false;
  pane.shortcutChosen(Shortcut("j", {Shortcut::Modifiers::command}));
  EXPECT_EQ(prefs->d().stringValue(pref::showAppShortcut), "cmd+j");
  EXPECT_TRUE(pane.state().noteIsWarning);
  EXPECT_EQ(pane.state().note, "Ctrl+J is taken. Choose another shortcut.");
  // refresh() puts the normal note back without trying to register the shortcut again.
  pane.refresh();
  EXPECT_FALSE(pane.state().noteIsWarning);
}

TEST_F(GeneralSettingsTest, RecordingHandsTheShortcutBackAndForth) {
  pane.recordingChanged(true);
  pane.recordingChanged(false);
  EXPECT_EQ(calls, (std::vector<std::string>{"unregister", "register"}));
}

TEST_F(GeneralSettingsTest, AnimationStoresOnlyKnownStyles) {
  prefs->d().set(pref::windowAnimation, "sparkle");
  pane.refresh();
  EXPECT_EQ(pane.state().animation, WindowAnimation::origami);
  pane.animationChosen("none");
  EXPECT_EQ(prefs->d().stringValue(pref::windowAnimation), "none");
  // An unknown name leaves the earlier choice stored, while an unknown text already in the
  // preferences merely reads as origami.
  pane.animationChosen("sparkle");
  EXPECT_EQ(prefs->d().stringValue(pref::windowAnimation), "none");
}

}  // namespace
}  // namespace quillet
