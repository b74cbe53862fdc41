/*
 * Checks how an executable's path is judged as installed or not, and which folders are derived
 * from it. The first test builds installed, incomplete and build trees in one temporary folder and
 * runs a table of paths over them. It passes its own list of temporary folders, so the verdicts
 * don't depend on where the test folder lies. The others try values of TMPDIR, which is put back
 * afterwards, and the layout of the running test program.
 */
#include "quillet/platform/install_layout.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/temp_folder.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::writeFileText;

// An installed tree under `prefix`, without the parts that `leaveOut` names.
void layOut(const fs::path& prefix, const std::string& leaveOut = "") {
  fs::create_directories(prefix / "bin");
  writeFileText(prefix / "bin" / "quillet", "");
  if (leaveOut != "entry") {
    fs::create_directories(prefix / "share/applications");
    writeFileText(prefix / "share/applications" / kDesktopEntryName, "[Desktop Entry]\n");
  }
  // Without the library the whole lib/quillet folder is absent, so the tree lacks its extension
  // folder as well.
  if (leaveOut != "library") fs::create_directories(prefix / "lib/quillet/web-extensions");
}

TEST(InstallLayout, InstalledOnlyWhenLaidOutOutsideTemporaryFolders) {
  TempFolder root;
  const fs::path tmp = root / "tmp";
  layOut(root / "usr");
  layOut(root / "opt" / "noentry", "entry");
  layOut(root / "opt" / "nolibrary", "library");
  layOut(tmp / "usr");
  // A build tree: the executable in a folder of its own beside web-extensions, and programs
  // (tests) deeper down; an empty web-extensions folder on the way up is not the tree's.
  fs::create_directories(root / "build/Quillet/e2e");
  fs::create_directories(root / "build/web-extensions");
  fs::create_directories(root / "build/Quillet/web-extensions");
  // The file is what makes a folder count. From Quillet/e2e the search first meets the empty
  // Quillet/web-extensions, passes it by and finds this one a level higher.
  writeFileText(root / "build/web-extensions" / kWebExtensionFileName, "");
  writeFileText(root / "build/Quillet/quillet", "");
  writeFileText(root / "build/Quillet/e2e/quillet-e2e-tests", "");
  fs::create_symlink(root / "usr/bin/quillet", root / "link-to-quillet");

  // An empty path means that none is expected. The tree without an entry still has its extension
  // folder, and the one under tmp keeps its shared data: lying in a temporary folder clears only
  // the installed flag. The tree without a library finds no extension, since a folder named bin is
  // not searched as a build tree.
  struct Case {
    fs::path executable;
    bool installed;
    fs::path webExtensions;
    fs::path sharedData;
  } cases[] = {
      {root / "usr/bin/quillet", true, root / "usr/lib/quillet/web-extensions", root / "usr/share/quillet"},
      {root / "link-to-quillet", true, root / "usr/lib/quillet/web-extensions", root / "usr/share/quillet"},
      {root / "usr/bin/../bin/quillet", true, root / "usr/lib/quillet/web-extensions", root / "usr/share/quillet"},
      {root / "opt/noentry/bin/quillet", false, root / "opt/noentry/lib/quillet/web-extensions", {}},
      {root / "opt/nolibrary/bin/quillet", false, {}, {}},
      {tmp / "usr/bin/quillet", false, tmp / "usr/lib/quillet/web-extensions", tmp / "usr/share/quillet"},
      {root / "build/Quillet/quillet", false, root / "build/web-extensions", {}},
      {root / "build/Quillet/e2e/quillet-e2e-tests", false, root / "build/web-extensions", {}},
      {"relative/bin/quillet", false, {}, {}},
      {"", false, {}, {}},
  };
  for (const Case& c : cases) {
    // The empty entry must be skipped, not taken as a folder that holds everything.
    const InstallLayout layout = installLayoutOf(c.executable, {tmp, ""});
    EXPECT_EQ(layout.installed, c.installed) << c.executable;
    // The layout has its links resolved, so the expected paths are resolved too, in case the test
    // folder is itself reached through a link.
    EXPECT_EQ(layout.webExtensions, fs::weakly_canonical(c.webExtensions)) << c.executable;
    EXPECT_EQ(layout.sharedData, c.sharedData.empty() ? fs::path() : fs::weakly_canonical(c.sharedData))
        << c.executable;
  }
  // A temporary folder given with a trailing separator or through a link counts the same.
  fs::create_symlink(tmp, root / "tmp-link");
  // The trailing separator adds an empty last part to the path, which the comparison has to pass
  // over.
  EXPECT_FALSE(installLayoutOf(tmp / "usr/bin/quillet", {tmp.string() + "/"}).installed);
  EXPECT_FALSE(installLayoutOf(tmp / "usr/bin/quillet", {root / "tmp-link"}).installed);
  // A folder whose name only begins like the temporary one is not inside it.
  layOut(root / "tmpfoo");
  // Paths are compared part by part: "tmpfoo" is not "tmp", though a comparison of plain text
  // would find the prefix.
  EXPECT_TRUE(installLayoutOf(root / "tmpfoo/bin/quillet", {tmp}).installed);
}

TEST(InstallLayout, TemporaryFoldersTakeTmpdirOnlyWhenAbsolute) {
  // An unset and an empty TMPDIR are both saved as empty and end up unset; temporaryFolders treats
  // the two alike.
  const std::string saved = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  const std::vector<fs::path> system = {"/tmp", "/var/tmp", "/dev/shm"};
  struct Case {
    const char* tmpdir;
    std::vector<fs::path> expected;
  } cases[] = {
      {nullptr, system},
      {"", system},
      {"relative/tmp", system},
      {"/srv/scratch", {"/tmp", "/var/tmp", "/dev/shm", "/srv/scratch"}},
  };
  // temporaryFolders reads the environment on each call, so every case takes effect at once. A
  // null tmpdir stands for the unset variable.
  for (const Case& c : cases) {
    if (c.tmpdir) {
      setenv("TMPDIR", c.tmpdir, 1);
    } else {
      unsetenv("TMPDIR");
    }
    EXPECT_EQ(temporaryFolders(), c.expected) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
  if (saved.empty()) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", saved.c_str(), 1);
  }
}

TEST(InstallLayout, ThisTestProgramIsNotInstalled) {
  EXPECT_FALSE(thisInstallLayout().installed);
  // A failed read of the program's own path would also give "not installed"; the path being there
  // shows that the answer was worked out.
  EXPECT_FALSE(thisInstallLayout().executable.empty());
}

}  // namespace
}  // namespace quillet::platform
