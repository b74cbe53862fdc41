/*
 * Checks the desktop-entry text functions on plain strings first, then the login item that builds
 * on them, working with real files in a temporary folder. Registering writes the entry and
 * status() reads it back from disk, so a test can also write the file by hand to play the
 * desktop's own edits. One test changes XDG_CONFIG_HOME for the whole process and puts it back. A
 * short check of the system uptime closes the set.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop_entry.h"
#include "quillet/platform/login_item.h"
#include "testing/temp_folder.h"
#include "quillet/platform/system_uptime.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;


using testing::readFileText;
using testing::writeFileText;

// The layers add up: a backslash is doubled by the argument quoting and again by the string
// escaping, giving four, while a quote gets one backslash that becomes two. A percent sign is
// doubled so that it is not read as a field code.
TEST(DesktopEntry, QuotesExecArgumentsInThreeLayers) {
  struct Case {
    std::string argument;
    std::optional<std::string> quoted;
  } cases[] = {
      {"/usr/bin/quillet", "\"/usr/bin/quillet\""},
      {"/opt/My Apps/quillet", "\"/opt/My Apps/quillet\""},
      {"a\"b", R"("a\\"b")"},
      {"a`b$c", R"("a\\`b\\$c")"},
      {"a\\b", R"("a\\\\b")"},
      {"100%", R"("100%%")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"a\nb", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\x7f", std::nullopt},
      {"\xff", std::nullopt},
      {"\xc3", std::nullopt},
      {"\xc0\xaf", std::nullopt},  // overlong '/'
  };
  for (const Case& c : cases) EXPECT_EQ(quoteExecArgument(c.argument), c.quoted) << c.argument;
}

// Unlike an Exec argument, a plain value such as TryExec keeps quotes, "$" and "%" as they are and
// doubles a backslash just once. Outer spaces become "\s", since readers trim them.
TEST(DesktopEntry, EscapesStringValuesThatReadersWouldChange) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/quillet", "/usr/bin/quillet"},
      {"/opt/My Apps/quillet", "/opt/My Apps/quillet"},
      {"/opt/a\\b/\"q\" $HOME 100%", "/opt/a\\\\b/\"q\" $HOME 100%"},
      {" /lead", "\\s/lead"},
      {"/trail ", "/trail\\s"},
      {"", ""},
  };
  for (const auto& [text, written] : cases) EXPECT_EQ(desktopEntryString(text), written) << text;
}

TEST(DesktopEntry, ReadsKeysOfTheDesktopEntryGroupOnly) {
  // Hidden stands twice in the right group: the later value wins.
  const std::string text =
      "# Hidden=true\n[Other]\nHidden=true\n[Desktop Entry]\nName = Quillet \nHidden=false\nHidden=true\n";
  EXPECT_EQ(desktopEntryValue(text, "Name"), "Quillet");
  EXPECT_EQ(desktopEntryValue(text, "Hidden"), "true");
  EXPECT_EQ(desktopEntryValue(text, "Exec"), std::nullopt);
  EXPECT_EQ(desktopEntryValue("[Other]\nName=x\n", "Name"), std::nullopt);
}

class AutostartLoginItemTest : public ::testing::Test {
 protected:
  // The folders above the entry do not exist yet, so registering has to create them.
  fs::path entry() const { return dir_.path() / "config" / "autostart" / "quillet.desktop"; }
  testing::TempFolder dir_;
};

TEST_F(AutostartLoginItemTest, RegistersReportsAndUnregisters) {
  AutostartLoginItem item(entry(), "/opt/Quillet/quillet");
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  ASSERT_TRUE(item.registerItem().ok());
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  EXPECT_EQ(readFileText(entry()),
            "[Desktop Entry]\nType=Application\nName=Quillet\nTryExec=/opt/Quillet/quillet\n"
            "Exec=\"/opt/Quillet/quillet\" --login-item\n");
  // mkstemp creates a file for its owner alone; mode 0644 comes from the fchmod before the rename.
  EXPECT_EQ(fs::status(entry()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Nothing but the entry is left in the folder (the temporary file was renamed).
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()), 1);

  ASSERT_TRUE(item.unregisterItem().ok());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
  EXPECT_TRUE(item.unregisterItem().ok());  // nothing to remove
}

TEST_F(AutostartLoginItemTest, AnEntrySwitchedOffByTheDesktopIsNotEnabledAndRegisteringReplacesIt) {
  AutostartLoginItem item(entry(), "/opt/quillet");
  fs::create_directories(entry().parent_path());
  // Either key alone is enough to switch the entry off.
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    writeFileText(entry(), std::string("[Desktop Entry]\nType=Application\nExec=/opt/quillet\n") + off + "\n");
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered) << off;
  }
  writeFileText(entry(), "[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  // Registering replaces the whole text, so the old Hidden line cannot survive.
  writeFileText(entry(), "[Desktop Entry]\nHidden=true\n");
  ASSERT_TRUE(item.registerItem().ok());
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
}

// The line break would start a second Exec line. Quoting refuses it before anything is written,
// and the message shows it as "?".
TEST_F(AutostartLoginItemTest, APathThatCannotBeWrittenLeavesNoEntry) {
  AutostartLoginItem item(entry(), "/opt/bad\nExec=/bin/evil");
  Status s = item.registerItem();
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("/opt/bad?Exec=/bin/evil"), std::string::npos) << s.message();
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(AutostartLoginItemTest, AnUnwritableFolderFailsWithTheReason) {
  // A regular file where a parent folder is needed makes create_directories fail whatever the
  // user's permissions.
  const fs::path blocker = dir_.path() / "file";
  writeFileText(blocker, "");
  AutostartLoginItem item(blocker / "autostart" / "quillet.desktop", "/opt/quillet");
  Status s = item.registerItem();
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find(blocker.string()), std::string::npos) << s.message();
}

TEST_F(AutostartLoginItemTest, ThisProcessUsesXdgConfigHomeAndItsOwnExecutable) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate the pointer getenv returned.
  const std::string before = saved ? saved : "";
  ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
  auto item = AutostartLoginItem::forThisProcess();
  // Restored before the first assertion, so a failing one cannot leave the variable changed for
  // later tests.
  if (saved) ::setenv("XDG_CONFIG_HOME", before.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(item->entryFile(), entry());
  ASSERT_TRUE(item->registerItem().ok());
  const std::string exe = fs::canonical("/proc/self/exe").string();
  EXPECT_NE(readFileText(entry()).find("\nTryExec=" + exe + "\nExec=\"" + exe + "\" --login-item\n"), std::string::npos);
}

TEST(SystemUptime, CountsFromBootAndMovesForward) {
  const Duration a = systemUptime();
  EXPECT_GT(a, Duration::zero());
  // Two readings may fall on the same clock tick, so equal values pass.
  EXPECT_GE(systemUptime(), a);
}

}  // namespace
}  // namespace quillet::platform
