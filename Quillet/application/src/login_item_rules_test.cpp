/*
 * Runs the login item rules against a fake login item and a preferences file in a temporary
 * folder. The fixture keeps the preferences, the item and the log lines across calls within a
 * test, so calling addOnce twice acts out two launches. The launch check and installIfNeeded need
 * none of that state.
 */
#include "quillet/application/login_item_rules.h"

#include <gtest/gtest.h>

#include "testing/fake_login_item.h"
#include "testing/temp_folder.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;
using platform::testing::FakeLoginItem;

class LoginItemRulesTest : public ::testing::Test {
 protected:
  void addOnce(bool installed = true) {
    addLoginItemOnce(prefs_, item_, installed, [this](std::string_view line) { log_.emplace_back(line); });
  }
  // A setting that was never written reads as false here, the same as one written as false.
  bool added() const { return prefs_.d().boolValue(pref::addedLoginItem).value_or(false); }

  platform::testing::TempFolder folder_{"quillet-login"};
  Preferences prefs_{folder_ / "preferences.json"};
  FakeLoginItem item_;
  std::vector<std::string> log_;
};

TEST_F(LoginItemRulesTest, TheFirstLaunchRegistersOnceAfterMarkingIt) {
  bool markedFirst = false;
  // The hook runs during the registration, so it sees whether the setting was written by then.
  item_.beforeRegister = [&] { markedFirst = added(); };
  addOnce();
  EXPECT_TRUE(markedFirst);
  EXPECT_TRUE(item_.enabled);
  // The 1 is the enabled status printed as a number.
  EXPECT_EQ(log_, std::vector<std::string>{"Start at login: on (1)"});
  // The second call stops at the setting: no new registration and no new log line.
  addOnce();
  EXPECT_EQ(item_.calls, std::vector<std::string>{"register"});
  EXPECT_EQ(log_.size(), 1u);
}

TEST_F(LoginItemRulesTest, ARunThatIsNotInstalledLeavesTheOnceOnlySettingForTheInstalledCopy) {
  item_.enabled = true;  // even an entry that is there already is not counted from here
  addOnce(false);
  addOnce(false);
  // Asks has_value instead of added(), which could not tell a missing setting from a false one.
  EXPECT_FALSE(prefs_.d().boolValue(pref::addedLoginItem).has_value());
  EXPECT_TRUE(item_.calls.empty());
  EXPECT_TRUE(log_.empty());
  item_.enabled = false;
  addOnce(true);
  EXPECT_TRUE(added());
  EXPECT_EQ(item_.calls, std::vector<std::string>{"register"});
}

TEST_F(LoginItemRulesTest, AFailedRegistrationIsLoggedAndNotRetried) {
  item_.failure = "Couldn't write /x: Permission denied";
  addOnce();
  addOnce();
  // The mark stays after the failure, which is why the second call neither registers nor logs.
  EXPECT_TRUE(added());
  EXPECT_EQ(item_.calls, std::vector<std::string>{"register"});
  EXPECT_EQ(log_, std::vector<std::string>{"Start at login: couldn't add the login item: Couldn't write /x: "
                                           "Permission denied"});
}

TEST_F(LoginItemRulesTest, AnItemAlreadyEnabledIsLeftAsItIs) {
  item_.enabled = true;
  addOnce();
  // The registration is skipped, yet the closing line is still logged with the item's status.
  EXPECT_TRUE(item_.calls.empty());
  EXPECT_EQ(log_, std::vector<std::string>{"Start at login: on (1)"});
}

TEST_F(LoginItemRulesTest, LaunchedAtLoginByArgumentOrEarlyUptimeWithTheItemEnabled) {
  FakeLoginItem enabled, off;
  enabled.enabled = true;
  // The first case has an hour of uptime and a disabled item, so only the argument can decide it.
  // The 180 s case sits right on the limit, and the last one shows that an argument has to match
  // as a whole.
  struct Case {
    std::vector<std::string> args;
    platform::Duration uptime;
    const FakeLoginItem* item;
    bool atLogin;
  } cases[] = {
      {{"/opt/quillet", "--login-item"}, 3600s, &off, true},
      {{"/opt/quillet"}, 120s, &enabled, true},  // two minutes after boot
      {{"/opt/quillet"}, 120s, &off, false},
      {{"/opt/quillet"}, 180s, &enabled, false},
      {{"/opt/quillet", "--login-itemx"}, 3600s, &enabled, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launchedAtLogin(c.args, c.uptime, *c.item), c.atLogin) << c.args.back() << " " << c.uptime.count();
  }
}

TEST(InstallIfNeeded, NeverInstalls) { EXPECT_FALSE(installIfNeeded()); }

}  // namespace
}  // namespace quillet
