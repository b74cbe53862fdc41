/*
 * Checks when a build change is reported and when the update framework is started, with a
 * preferences file in a temporary folder and a fake framework. make() gives each Updater the same
 * store and the same lists for log lines and reports, so a second Updater in one test plays the
 * next run of the program.
 */
#include "quillet/application/updater.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillet/base/preferences.h"
#include "testing/temp_folder.h"

namespace quillet {
namespace {

// Its controllers write into the framework's own list, so a test can read the calls while the
// Updater owns the controller. The framework must outlive them.
struct FakeFramework : UpdateFramework {
  struct FakeController : Controller {
    FakeFramework& owner;
    explicit FakeController(FakeFramework& o) : owner(o) {}
    void checkInBackground() override { owner.calls.push_back("background"); }
    void checkByUser() override { owner.calls.push_back("user"); }
    bool canCheckNow() const override { return true; }
  };
  bool ranBefore = false;
  std::vector<std::string> calls;
  bool hasRunBefore() const override { return ranBefore; }
  std::unique_ptr<Controller> makeController() override { return std::make_unique<FakeController>(*this); }
};

class UpdaterTest : public ::testing::Test {
 protected:
  // The callbacks hold the fixture, not the local Updater, so returning it doesn't break them. The
  // default feed and key count as configured; a test passes others to turn updates off.
  Updater make(std::string build, std::string version, UpdateFramework* framework,
               std::string feed = "https://updates.example.com/feed.xml", std::string key = "key") {
    UpdaterConfig config{feed, key, std::move(build), std::move(version), framework, &prefs.d(),
                         [this](std::string_view line) { lines.emplace_back(line); }};
    Updater updater(std::move(config));
    updater.onUpdated = [this](const std::string& version) { reported.push_back(version); };
    return updater;
  }
  std::optional<std::string> stored() { return prefs.d().stringValue(pref::updaterLastRunBuild); }

  // Declared before prefs, which takes its path from it.
  platform::testing::TempFolder folder{"quillet-updater"};
  Preferences prefs{folder / "preferences.json"};
  FakeFramework framework;
  std::vector<std::string> lines;
  std::vector<std::string> reported;
};

TEST_F(UpdaterTest, ParsesBuildNumbers) {
  EXPECT_EQ(parseBuildNumber("240"), 240);
  EXPECT_EQ(parseBuildNumber("+7"), 7);
  EXPECT_EQ(parseBuildNumber("-3"), -3);
  EXPECT_EQ(parseBuildNumber("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseBuildNumber("-9223372036854775808"), INT64_MIN);
  // Bad text is refused as a whole, not read up to the first bad character: "5a" isn't 5.
  // 9223372036854775808 is one above the largest int64_t.
  for (const char* bad : {"", "+", "-", "99999999999999999999", "9223372036854775808", "2.4.0", " 5", "5a"}) {
    EXPECT_EQ(parseBuildNumber(bad), std::nullopt) << bad;
  }
}

TEST_F(UpdaterTest, UnconfiguredBuildLogsBothSettingsAndTouchesNothing) {
  prefs.d().set(pref::updaterLastRunBuild, "231");
  // The rows lack both values, use plain http, lack the key, and write the scheme in capitals.
  for (auto [feed, key] : {std::pair{"", ""}, {"http://updates.example.com", "key"}, {"https://u.example.com", ""},
                           {"HTTPS://u.example.com", "key"}}) {
    lines.clear();
    Updater updater = make("240", "2.4", &framework, feed, key);
    updater.start();
    ASSERT_EQ(lines.size(), 1u) << feed;
    EXPECT_NE(lines[0].find("QUILLET_UPDATE_FEED_URL"), std::string::npos);
    EXPECT_NE(lines[0].find("QUILLET_UPDATE_PUBLIC_KEY"), std::string::npos);
    EXPECT_EQ(updater.controller(), nullptr);
    EXPECT_FALSE(updater.canCheckForUpdates());
  }
  // Still 231, because start() returned before reportBuildChange; a configured build can report
  // the change later.
  EXPECT_EQ(stored(), "231");
  EXPECT_TRUE(reported.empty());
  EXPECT_TRUE(framework.calls.empty());
}

TEST_F(UpdaterTest, ConfiguredBuildReportsAnUpdateOnceAndStartsTheFramework) {
  prefs.d().set(pref::updaterLastRunBuild, "231");
  Updater first = make("240", "2.4", &framework);
  first.start();
  EXPECT_EQ(lines, std::vector<std::string>{"Updated to 2.4 (240) from build 231"});
  EXPECT_EQ(reported, std::vector<std::string>{"2.4"});
  EXPECT_EQ(stored(), "240");
  EXPECT_EQ(framework.calls, std::vector<std::string>{"background"});
  EXPECT_TRUE(first.canCheckForUpdates());
  first.checkForUpdates();
  EXPECT_EQ(framework.calls.back(), "user");

  // The first run stored 240, so this one compares 240 with 240 and adds no report.
  Updater again = make("240", "2.4", &framework);  // the next run of the same build
  again.start();
  EXPECT_EQ(reported.size(), 1u);
}

// The report comes before the framework is asked for, which fixes the order of the two lines.
TEST_F(UpdaterTest, WithoutAFrameworkTheReportStillRunsAndOneLineSaysThereIsNoUpdater) {
  prefs.d().set(pref::updaterLastRunBuild, "231");
  Updater updater = make("240", "2.4", nullptr);
  updater.start();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Updated to 2.4 (240) from build 231");
  EXPECT_NE(lines[1].find("No updater"), std::string::npos);
  EXPECT_EQ(reported, std::vector<std::string>{"2.4"});
  EXPECT_EQ(updater.controller(), nullptr);
}

TEST_F(UpdaterTest, BuildChangesThatAreNotReported) {
  struct Case {
    std::optional<std::string> stored;
    std::string build;
    bool ranBefore;
  };
  // The rows hold an equal build, a lower one, stored texts that don't parse, and a current
  // "2.4.0" that counts as 0 against 5. In the last row it is ranBefore being false that prevents
  // a report.
  const std::vector<Case> cases = {
      {"240", "240", false},   {"250", "240", false}, {"abc", "240", false}, {"5", "2.4.0", false},
      {"99999999999999999999", "240", false}, {"+", "240", false}, {"", "240", false},
      {std::nullopt, "240", false},  // a first launch
  };
  for (const auto& c : cases) {
    if (c.stored) {
      prefs.d().set(pref::updaterLastRunBuild, *c.stored);
    } else {
      // Takes out the value left by the row before, since an empty string would be a different
      // case.
      prefs.d().update({{pref::updaterLastRunBuild, std::nullopt}});
    }
    framework.ranBefore = c.ranBefore;
    Updater updater = make(c.build, "2.4", &framework);
    updater.reportBuildChange();
    EXPECT_TRUE(reported.empty()) << c.stored.value_or("(none)") << " -> " << c.build;
    // The running build is stored even when nothing is reported, so an unreadable old value
    // doesn't last.
    EXPECT_EQ(stored(), c.build);
  }
  EXPECT_TRUE(lines.empty());
}

TEST_F(UpdaterTest, NothingStoredAfterAReleaseThatDidNotRecordIsReportedFromBefore107) {
  // This flag alone tells an update from a first launch when no build is stored.
  framework.ranBefore = true;
  Updater updater = make("240", "", &framework);  // no version: the build stands in
  // The log line must come even when no one listens for the report.
  updater.onUpdated = nullptr;
  updater.reportBuildChange();
  EXPECT_EQ(lines, std::vector<std::string>{"Updated to 240 (240) from build before 1.0.7"});
}

}  // namespace
}  // namespace quillet
