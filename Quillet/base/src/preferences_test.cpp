/*
 * Checks the settings and the application's constants, mostly against real files. The fixture
 * gives each test its own temporary folder, and open() makes a new Preferences over the same file,
 * which stands for a restart: what one instance stored, the next must find on disk. The table
 * tests store a raw value, or remove the key where the row has none, and read it back through the
 * typed accessor. The AppInfoTest cases do without the fixture, and those on folders need the XDG
 * variables set.
 */
#include "quillet/base/preferences.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quillet/base/app_info.h"
#include "testing/temp_folder.h"

namespace quillet {
namespace {

using platform::Date;
using platform::DefaultsValue;
using platform::testing::readFileText;
using platform::testing::TempFolder;
using platform::testing::writeFileText;

class PreferencesTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return folder_ / "preferences.json"; }
  std::unique_ptr<Preferences> open() { return std::make_unique<Preferences>(file()); }

  TempFolder folder_{"quillet-prefs"};
};

TEST_F(PreferencesTest, RegisteredDefaultsAreReadButNeverWritten) {
  auto prefs = open();
  auto& d = prefs->d();
  for (const char* key : {pref::keepInMenuBar, pref::showStatusItem, pref::meetingDetection, pref::notifications,
                          pref::startHiddenAtLogin, pref::serveBrowsers}) {
    EXPECT_EQ(d.boolValue(key), true) << key;
  }
  EXPECT_EQ(d.boolValue(pref::dockBadge), false);
  EXPECT_EQ(d.stringValue(pref::showAppShortcut), "cmd+shift+space");
  EXPECT_EQ(d.stringValue(pref::windowAnimation), "origami");
  EXPECT_EQ(d.intValue(pref::helperPort), 52849);
  EXPECT_EQ(d.doubleValue(pref::pageZoom), 1.0);
  // An unregistered key reads as none, not as false, so a reader can tell "never set" apart.
  EXPECT_EQ(d.boolValue(pref::background), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file()));

  ASSERT_TRUE(d.set(pref::pageZoom, 1.25).ok());
  EXPECT_EQ(open()->d().doubleValue(pref::pageZoom), 1.25);  // a stored value wins
  // Only the changed key is written. If the defaults were stored too, a default changed in a later
  // build would not reach existing users.
  EXPECT_EQ(readFileText(file()).find("keepInMenuBar"), std::string::npos);
}

TEST_F(PreferencesTest, WindowAnimationIsNoneOnlyForExactlyNone) {
  // The comparison is exact, so other spellings give origami, and so does a stored number, which
  // is not text.
  const std::pair<std::optional<DefaultsValue>, WindowAnimation> cases[] = {
      {DefaultsValue(std::string("none")), WindowAnimation::none},
      {DefaultsValue(std::string("None")), WindowAnimation::origami},
      {DefaultsValue(std::string("NONE")), WindowAnimation::origami},
      {DefaultsValue(std::string("fade")), WindowAnimation::origami},
      {DefaultsValue(int64_t{0}), WindowAnimation::origami},
      {std::nullopt, WindowAnimation::origami},
  };
  auto prefs = open();
  for (const auto& [stored, expected] : cases) {
    ASSERT_TRUE(prefs->d().update({{pref::windowAnimation, stored}}).ok());
    EXPECT_EQ(prefs->windowAnimation(), expected) << rawValue(expected);
  }
}

TEST_F(PreferencesTest, HelperPortOutsideTheUserRangeMeansTheDefault) {
  // Both limits are tried from either side: 1023 and 65536 fall back, 1024 and 65535 are kept. The
  // text "8080" and the double 8080.0 are not converted to an integer, so they give the default
  // too.
  const std::pair<std::optional<DefaultsValue>, int> cases[] = {
      {DefaultsValue(int64_t{80}), 52849},     {DefaultsValue(int64_t{70000}), 52849},
      {DefaultsValue(int64_t{1023}), 52849},   {DefaultsValue(int64_t{1024}), 1024},
      {DefaultsValue(int64_t{65535}), 65535},  {DefaultsValue(int64_t{65536}), 52849},
      {DefaultsValue(int64_t{-1}), 52849},     {DefaultsValue(std::string("8080")), 52849},
      {DefaultsValue(8080.0), 52849},          {std::nullopt, 52849},
  };
  auto prefs = open();
  for (const auto& [stored, expected] : cases) {
    ASSERT_TRUE(prefs->d().update({{pref::helperPort, stored}}).ok());
    EXPECT_EQ(prefs->helperPort(), expected);
  }
}

TEST_F(PreferencesTest, LastPageNeedsBothAnAddressAndADate) {
  const Date at = Date(std::chrono::seconds(1714564800));
  auto prefs = open();
  EXPECT_EQ(prefs->lastPage(), std::nullopt);
  ASSERT_TRUE(prefs->setLastPage(LastPage{*Url::parse("https://app.quillet.com/notes?x=1"), at}).ok());
  {
    auto reopened = open();
    auto page = reopened->lastPage();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->address.text(), "https://app.quillet.com/notes?x=1");
    EXPECT_EQ(page->at, at);
  }
  // From here one half of the pair is spoilt at a time. The good date is put back before the
  // address is spoilt, so that the last refusal is due to the address alone.
  ASSERT_TRUE(prefs->d().remove(pref::lastURLAt).ok());
  EXPECT_EQ(prefs->lastPage(), std::nullopt);  // address without its date
  ASSERT_TRUE(prefs->d().set(pref::lastURLAt, std::string("2024-05-01")).ok());
  EXPECT_EQ(prefs->lastPage(), std::nullopt);  // a text is no date
  ASSERT_TRUE(prefs->d().set(pref::lastURLAt, at).ok());
  ASSERT_TRUE(prefs->d().set(pref::lastURL, std::string("not an <address>")).ok());
  EXPECT_EQ(prefs->lastPage(), std::nullopt);

  ASSERT_TRUE(prefs->setLastPage(std::nullopt).ok());
  // lastPage() was none already, so only the stored values can show that both keys were removed.
  EXPECT_EQ(prefs->d().storedValue(pref::lastURL), std::nullopt);
  EXPECT_EQ(prefs->d().storedValue(pref::lastURLAt), std::nullopt);
}

TEST_F(PreferencesTest, ALastPageWrittenByOneProcessIsReadByTheNext) {
  // The 5 ms show that the stored date keeps its fraction of a second.
  const Date at = Date(std::chrono::seconds(1714564800) + std::chrono::milliseconds(5));
  const pid_t pid = fork();
  if (pid == 0) {
    Preferences prefs(file());
    // _exit skips the exit handlers and the rest of the test run that the child inherited. The
    // result travels as the exit status, since a failed expectation in the child would not count
    // in the parent.
    _exit(prefs.setLastPage(LastPage{*Url::parse("https://app.quillet.com/today"), at}).ok() ? 0 : 1);
  }
  int status = 0;
  // The parent opens the file only after the child has ended, so the write is complete by then.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto page = open()->lastPage();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->address.text(), "https://app.quillet.com/today");
  EXPECT_EQ(page->at, at);
}

TEST_F(PreferencesTest, RecordingPillOriginAtZeroCountsAsNeverSaved) {
  // Unreadable text becomes (0, 0) on the way and therefore counts as never saved: no braces,
  // "nan", or 1e999, which is beyond a double. Spaces around the braces and a missing one after
  // the comma are accepted.
  const std::pair<std::optional<std::string>, std::optional<Point>> cases[] = {
      {"{12.5, 40}", Point{12.5, 40}},
      {" {-3,7} ", Point{-3, 7}},
      {"{0, 0}", std::nullopt},
      {"{0.0, 0.0}", std::nullopt},
      {"12, 40", std::nullopt},
      {"{nan, 4}", std::nullopt},
      {"{1e999, 4}", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  auto prefs = open();
  for (const auto& [stored, expected] : cases) {
    SCOPED_TRACE(stored.value_or("(none)"));
    std::optional<DefaultsValue> value;
    if (stored) value = *stored;
    ASSERT_TRUE(prefs->d().update({{pref::recordingPillOrigin, value}}).ok());
    EXPECT_EQ(prefs->recordingPillOrigin(), expected);
  }
  EXPECT_EQ(pointFromText(pointText({101.25, -7})), (Point{101.25, -7}));
}

TEST_F(PreferencesTest, ABadFileGivesTheDefaultsAndIsKeptAside) {
  // The JSON breaks off after a complete helperPort, yet that 4000 must not be used: a file is
  // taken whole or not at all.
  writeFileText(file(), R"({"helperPort": 4000, "pageZoom": )");
  auto prefs = open();
  EXPECT_EQ(prefs->helperPort(), 52849);
  EXPECT_EQ(readFileText(file().string() + ".corrupt"), R"({"helperPort": 4000, "pageZoom": )");
  ASSERT_TRUE(prefs->d().set(pref::helperPort, int64_t{4000}).ok());
  EXPECT_EQ(open()->helperPort(), 4000);
}

TEST(AppInfoTest, PageUrlSortsItsQueryAndEncodesIt) {
  const Url server = *Url::parse("https://app.quillet.com/some/path?old=1#frag");
  EXPECT_EQ(pageUrl(server, {}).text(), "https://app.quillet.com/");
  EXPECT_EQ(pageUrl(server, {{"b", "2"}, {"a", "1"}}).text(), "https://app.quillet.com/?a=1&b=2");
  const Url odd = pageUrl(*Url::parse("http://localhost:3000"), {{"q", "a b&c=d+é"}});
  // With "&", "=" and "+" escaped, the value stays one item, and decoding the query gives the same
  // text back.
  EXPECT_EQ(odd.text(), "http://localhost:3000/?q=a%20b%26c%3Dd%2B%C3%A9");
  EXPECT_EQ(odd.query_items(), (std::vector<QueryItem>{{"q", "a b&c=d+é"}}));

  EXPECT_EQ(Preferences::pageURL({}).text(), Preferences::serverURL().text());
  EXPECT_EQ(Preferences::serverURL().path(), "/");
  EXPECT_EQ(Preferences::pageURL({{"view", "today"}}).query(), "view=today");
}

TEST(AppInfoTest, IdentityAndAddresses) {
  EXPECT_EQ(versionAndBuild("", ""), std::make_pair(std::string("0.0.0"), std::string("0")));
  EXPECT_EQ(versionAndBuild("1.2.3", "45"), std::make_pair(std::string("1.2.3"), std::string("45")));
  EXPECT_EQ(Preferences::bundleIdentifier(), "com.quillet.desktop");
  EXPECT_FALSE(Preferences::version().empty());
  EXPECT_FALSE(Preferences::build().empty());
  EXPECT_EQ(Preferences::faqURL().scheme(), "https");
  EXPECT_EQ(Preferences::contactURL().scheme(), "mailto");
  EXPECT_EQ(Preferences::contactURL().query(), "subject=Quillet%20for%20Linux");
  EXPECT_EQ(Preferences::appOrigin().app_origin, *WebOrigin::from_url(Preferences::serverURL()));
  EXPECT_FALSE(Preferences::appOrigin().allow_development);
}

TEST(AppInfoTest, SupportFolderIsMadeOrTheFailureThrown) {
  TempFolder folder("quillet-support");
  // XDG_DATA_HOME must be set before the test, as a std::string cannot be made from a null
  // pointer. It is put back at the end because the environment is shared by the whole process.
  const std::string saved = getenv("XDG_DATA_HOME");
  setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
  EXPECT_EQ(Preferences::supportFolder(), folder.path() / "data" / "Quillet");
  EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "data" / "Quillet"));
  writeFileText(folder.path() / "file", "x");
  // A plain file stands where the parent folder should be, so creating a folder beneath it fails
  // whatever the user's permissions.
  setenv("XDG_DATA_HOME", (folder.path() / "file").c_str(), 1);
  EXPECT_THROW(Preferences::supportFolder(), std::filesystem::filesystem_error);
  setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

TEST(AppInfoTest, TheSharedInstanceUsesTheConfigFolder) {
  auto& shared = Preferences::shared();
  EXPECT_EQ(&shared, &Preferences::shared());
  EXPECT_EQ(shared.d().file(), std::filesystem::path(getenv("XDG_CONFIG_HOME")) / "Quillet" / "preferences.json");
  // Holds only while the configuration folder of the test run has no other port stored.
  EXPECT_EQ(shared.helperPort(), 52849);
}

}  // namespace
}  // namespace quillet
