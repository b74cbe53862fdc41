// The real `quillet` program when what it starts on is not as it should be: a preferences
// file it sets aside (the warning lands in its own log), a copy already running on the same
// profile without a session bus (a second start says so and touches nothing), and a home
// folder it cannot write (the reason shows in an alert, then it ends with 1).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "testing/child_process.h"
#include "testing/desktop_session.h"
#include "testing/main_context_spin.h"
#include "testing/temp_folder.h"

namespace quillet {
namespace {

using namespace platform::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string textOf(const fs::path& path) { return fs::exists(path) ? readFileText(path) : std::string(); }

// The ids of the visible windows of process `pid` on the test display.
std::vector<std::string> windowsOf(pid_t pid) {
  std::istringstream ids(runCommand("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null"));
  std::vector<std::string> found;
  for (std::string id; ids >> id;) found.push_back(id);
  return found;
}

// Folders of one user for the program: its own home with the XDG folders in it and a
// runtime folder, on the test display; with or without the test's session bus.
struct UserFolders {
  TempFolder root{"quillet-start"};
  fs::path home = root / "home";
  fs::path runtime = root / "runtime";
  fs::path log = home / "state" / "Quillet" / "Quillet.log";
  fs::path preferences = home / "config" / "Quillet" / "preferences.json";

  UserFolders() {
    fs::create_directories(home);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
  }

  ChildOptions program(const std::vector<std::string>& args, bool sessionBus, const fs::path& output) const {
    ChildOptions options;
    options.argv = {QUILLET_EXECUTABLE};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"HOME", home.string()},
                   {"XDG_CONFIG_HOME", (home / "config").string()},
                   {"XDG_DATA_HOME", (home / "data").string()},
                   {"XDG_STATE_HOME", (home / "state").string()},
                   {"XDG_CACHE_HOME", (home / "cache").string()},
                   {"XDG_RUNTIME_DIR", runtime.string()}};
    // No session bus: an address nothing answers at (GLib would otherwise look for one).
    if (!sessionBus) options.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "no-bus").string());
    options.outputPath = output.string();
    return options;
  }
};

// Starts the program and waits for its start line; -1 when it does not come in a minute.
pid_t startAndWaitForItsStartLine(const UserFolders& user, const ChildOptions& options) {
  const pid_t pid = startChild(options);
  if (pid <= 0) return -1;
  if (!spinUntil([&] { return textOf(user.log).find(") starting; server ") != std::string::npos; })) {
    stopChild(pid, 1000ms);
    return -1;
  }
  return pid;
}

// Ends the program with SIGTERM (its confirmed quit).
void endProgram(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!waitForChild(pid, 30s)) stopChild(pid, 1000ms);
}

class StartConditionsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(session_.display(), nullptr) << session_.error(); }

  DesktopSession session_;
  UserFolders user_;
};

// The warning about a preferences file set aside is the run's first line; it goes to the
// application's log like every other, and no line to another program's.
TEST_F(StartConditionsTest, TheWarningAboutASetAsidePreferencesFileLandsInQuilletsLog) {
  ASSERT_NE(session_.bus(), nullptr) << session_.error();
  fs::create_directories(user_.preferences.parent_path());
  writeFileText(user_.preferences, "not json");
  const pid_t pid = startAndWaitForItsStartLine(user_, user_.program({"--background"}, true, user_.root / "output"));
  ASSERT_GT(pid, 0) << textOf(user_.root / "output");
  const std::string log = textOf(user_.log);
  const size_t warning = log.find("Preferences file " + user_.preferences.string() + " could not be read");
  EXPECT_NE(warning, std::string::npos) << log;
  EXPECT_LT(warning, log.find(") starting; server ")) << log;
  EXPECT_TRUE(fs::exists(user_.preferences.string() + ".corrupt"));
  std::vector<std::string> logs;
  for (const auto& entry : fs::directory_iterator(user_.log.parent_path())) logs.push_back(entry.path().filename());
  EXPECT_EQ(logs, std::vector<std::string>{"Quillet.log"});
  endProgram(pid);
}

// Without a session bus nothing can bring the running copy forward: a second start says that
// Quillet is already running and ends, before it reads or writes anything of the profile.
TEST_F(StartConditionsTest, WithoutASessionBusASecondStartSaysItIsAlreadyRunningAndLeavesTheProfile) {
  const pid_t first = startAndWaitForItsStartLine(user_, user_.program({"--no-install"}, false, user_.root / "first"));
  ASSERT_GT(first, 0) << textOf(user_.root / "first");
  ASSERT_TRUE(spinUntil([&] { return !windowsOf(first).empty(); })) << textOf(user_.root / "first");

  // A settings file that a start would set aside (the running copy has read its own already).
  const fs::path config = user_.preferences.parent_path();
  const fs::path moved = config / "preferences.json.corrupt";
  fs::create_directories(config);
  writeFileText(user_.preferences, "{ not json");
  fs::remove(moved);
  const auto before = fs::last_write_time(user_.preferences);

  const pid_t second = startChild(user_.program({"--no-install"}, false, user_.root / "second"));
  ASSERT_GT(second, 0);
  int status = 0;
  const bool ended = waitForChild(second, 60s, &status);
  if (!ended) {
    ADD_FAILURE() << "the second start is still running, with " << windowsOf(second).size() << " windows";
    stopChild(second, 1000ms);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
  EXPECT_NE(textOf(user_.root / "second").find("Quillet is already running"), std::string::npos)
      << textOf(user_.root / "second");
  EXPECT_EQ(textOf(user_.preferences), "{ not json");
  EXPECT_EQ(fs::last_write_time(user_.preferences), before);
  EXPECT_FALSE(fs::exists(moved));
  const std::string log = textOf(user_.log);
  EXPECT_EQ(log.find(") starting; server "), log.rfind(") starting; server ")) << log;
  EXPECT_EQ(::kill(first, 0), 0) << "the running copy ended";
  endProgram(first);
}

// Started from the desktop's menu, a start that cannot make its folders has no terminal to
// say why: the reason shows in an alert, and it ends with 1 once the alert is answered.
TEST_F(StartConditionsTest, AHomeItCannotWriteShowsTheReasonInAnAlertAndEndsWithOne) {
  // The data folder cannot be made: its parent is a file, and the home is read-only (the
  // file also stands in where permissions do not bind, as for root).
  writeFileText(user_.home / "data", "");
  fs::permissions(user_.home, fs::perms::owner_read | fs::perms::owner_exec);
  const fs::path output = user_.root / "output";
  const pid_t pid = startChild(user_.program({}, false, output));
  ASSERT_GT(pid, 0);
  std::vector<std::string> windows;
  const bool shown = spinUntil([&] { return !(windows = windowsOf(pid)).empty() || waitForChild(pid, 0ms); });
  fs::permissions(user_.home, fs::perms::owner_all);
  ASSERT_TRUE(shown);
  ASSERT_EQ(windows.size(), 1u) << "no alert; output: " << textOf(output);
  // Still running while the alert is up; its one button ends it.
  EXPECT_EQ(::kill(pid, 0), 0);
  runCommand("xdotool windowfocus --sync " + windows[0] + " key Return");
  int status = 0;
  const bool ended = waitForChild(pid, 30s, &status);
  if (!ended) stopChild(pid, 1000ms);
  ASSERT_TRUE(ended) << "the alert did not end it";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
  EXPECT_EQ(textOf(output), "quillet: can't make its folder " + (user_.home / "data" / "Quillet").string() +
                                " (Not a directory); Quillet needs it to start.\n");
}

}  // namespace
}  // namespace quillet
