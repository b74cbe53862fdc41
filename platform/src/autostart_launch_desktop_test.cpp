// The autostart entry as the desktop reads it: GLib's desktop-entry launcher starts the exact
// executable, however odd its folder's name, with the login argument, and skips the entry
// once the executable is gone.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "quillet/platform/login_item.h"
#include "testing/temp_folder.h"
#include "testing/shared_desktop.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;


// Starts the entry that `item` wrote with GLib's launcher and answers what the program got
// as $0 and its arguments, one a line.
std::string launchAndRead(const fs::path& entry, const fs::path& output) {
  GError* error = nullptr;
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) return "GLib refused the entry";
  GPid pid = 0;
  const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
      info, nullptr, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
      [](GDesktopAppInfo*, GPid p, gpointer data) { *static_cast<GPid*>(data) = p; }, &pid, &error);
  g_object_unref(info);
  if (!launched) {
    std::string why = error ? error->message : "launch failed";
    g_clear_error(&error);
    return why;
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "program failed";
  std::ifstream in(output);
  std::stringstream got;
  got << in.rdbuf();
  return got.str();
}

// The entry's TryExec as GLib reads it; "refused" when GLib skips the entry.
std::string tryExecOf(const fs::path& entry) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) return "refused";
  char* value = g_desktop_app_info_get_string(info, "TryExec");
  std::string out = value ? value : "";
  g_free(value);
  g_object_unref(info);
  return out;
}

TEST(AutostartLaunch, GDesktopAppInfoStartsTheExactPathWithTheLoginArgumentUntilItIsGone) {
  std::string why;
  ASSERT_TRUE(testing::useSharedDesktop(&why)) << why;  // GLib tells the session bus of launches
  testing::TempFolder dir;
  const fs::path output = dir.path() / "launched";
  ::setenv("QUILLET_LAUNCH_OUT", output.c_str(), 1);
  // The second folder's "%" takes the entry through the shell (see registerItem).
  for (const char* name : {"My Apps \"q\" $HOME `x` a\\b", "100% \"q\" $HOME a\\b"}) {
    const fs::path folder = dir.path() / name;
    fs::create_directories(folder);
    const fs::path script = folder / "quillet";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$QUILLET_LAUNCH_OUT\"\n";
    fs::permissions(script, fs::perms::owner_all);
    const fs::path entry = dir.path() / "autostart" / "quillet.desktop";
    AutostartLoginItem item(entry, script);
    ASSERT_TRUE(item.registerItem().ok());
    fs::remove(output);
    EXPECT_EQ(launchAndRead(entry, output), script.string() + "\n--login-item\n") << name;
    EXPECT_EQ(tryExecOf(entry), script.string()) << name;
    // The package removed: no broken entry at the next login, also when the entry starts
    // the program through the shell (which is still there).
    fs::remove(script);
    EXPECT_EQ(tryExecOf(entry), "refused") << name;
  }
}

}  // namespace
}  // namespace quillet::platform
