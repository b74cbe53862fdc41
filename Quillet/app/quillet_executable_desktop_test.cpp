// The real `quillet` program on the test display and session bus: it logs its start line and,
// run from the build tree, adds no autostart entry; a second start hands over to it (showing its hidden window) and
// ends with 0, and SIGTERM ends it with 0 after its confirmed quit; its tray item reaches a
// tray host, and the item's "Quit Quillet" ends it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/child_process.h"
#include "testing/desktop_session.h"
#include "testing/fake_tray.h"

namespace quillet {
namespace {

using namespace platform::testing;
using namespace std::chrono_literals;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `holds` until it is true; false after `timeout`.
template <class F>
bool waitUntil(F&& holds, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (holds()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return holds();
}

// Polls `path` until it holds `text`; false after `timeout`.
bool waitForText(const std::filesystem::path& path, const std::string& text, std::chrono::seconds timeout) {
  return waitUntil([&] { return readFile(path).find(text) != std::string::npos; }, timeout);
}

// The program's log and its output, in the test's own state folder.
struct Files {
  std::filesystem::path state = std::getenv("XDG_STATE_HOME");
  std::filesystem::path log = state / "Quillet" / "Quillet.log";
  std::filesystem::path output = state / "quillet-output.txt";
  std::filesystem::path autostart = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" / "quillet.desktop";
  std::filesystem::path preferences = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "Quillet" / "preferences.json";
};

// Whether a window of process `pid` is mapped on the test display.
bool showsAWindow(pid_t pid) {
  std::string command = "xdotool search --onlyvisible --pid ";
  command.append(std::to_string(pid)).append(" >/dev/null 2>&1");
  return std::system(command.c_str()) == 0;
}

// Starts `quillet` with `arg`; none (-1) when it cannot start or logs no start line in 60 s.
pid_t startQuillet(const Files& files, const char* arg, ChildOptions* options) {
  options->argv = {QUILLET_EXECUTABLE, arg};
  options->outputPath = files.output;
  const pid_t pid = startChild(*options);
  if (pid <= 0) return -1;
  if (!waitForText(files.log, ") starting; server https://", 60s)) {
    stopChild(pid, 1000ms);
    return -1;
  }
  return pid;
}

TEST(QuilletExecutableTest, StartsOnceHandsASecondStartOverAndEndsOnSigterm) {
  DesktopSession session;
  ASSERT_NE(session.display(), nullptr) << session.error();
  ASSERT_NE(session.bus(), nullptr) << session.error();

  const Files files;
  const auto& log = files.log;
  const auto& output = files.output;
  ChildOptions first;
  const pid_t pid = startQuillet(files, "--background", &first);
  ASSERT_GT(pid, 0) << "log: " << readFile(log) << "\noutput: " << readFile(output);
  // The default build has updates off and names the two build settings that turn them on.
  EXPECT_TRUE(waitForText(log, "set QUILLET_UPDATE_FEED_URL (an https:// address) and QUILLET_UPDATE_PUBLIC_KEY", 30s))
      << readFile(log);

  EXPECT_FALSE(showsAWindow(pid));

  // A second start hands over: the hidden window of the first one comes up.
  ChildOptions second = first;
  second.argv = {QUILLET_EXECUTABLE, "--no-install"};
  const pid_t again = startChild(second);
  ASSERT_GT(again, 0);
  int status = 0;
  ASSERT_TRUE(waitForChild(again, 30s, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // The first one is still there and logged one start only.
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_TRUE(waitUntil([&] { return showsAWindow(pid); }, 30s));
  // Long after its launch: a run from the build tree added no autostart entry and left the
  // once-only setting for the installed copy.
  EXPECT_FALSE(std::filesystem::exists(files.autostart)) << readFile(files.autostart);
  EXPECT_EQ(readFile(files.preferences).find("addedLoginItem"), std::string::npos) << readFile(files.preferences);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  status = 0;
  const bool ended = waitForChild(pid, 30s, &status);
  if (!ended) stopChild(pid, 1000ms);
  ASSERT_TRUE(ended) << readFile(output);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << readFile(output);
  const std::string text = readFile(log);
  EXPECT_EQ(text.find("starting; server"), text.rfind("starting; server"));
}

TEST(QuilletExecutableTest, ShowsItsTrayItemWhoseQuitEndsIt) {
  DesktopSession session;
  ASSERT_NE(session.display(), nullptr) << session.error();
  ASSERT_NE(session.bus(), nullptr) << session.error();
  FakeTray tray;
  tray.start();

  const Files files;
  const auto& output = files.output;
  ChildOptions options;
  const pid_t pid = startQuillet(files, "--background", &options);
  ASSERT_GT(pid, 0) << "log: " << readFile(files.log) << "\noutput: " << readFile(output);

  ASSERT_TRUE(spinUntil([&] { return !tray.itemPath.empty(); })) << readFile(output);
  EXPECT_EQ(tray.itemPath, "/org/ayatana/NotificationItem/quillet");
  EXPECT_EQ(tray.property("Title"), "Quillet");
  EXPECT_EQ(tray.property("Status"), "Active");
  ASSERT_TRUE(spinUntil([&] { return tray.labels().size() == 6; }));
  EXPECT_EQ(tray.labels(), (std::vector<std::string>{"Show Quillet", "---", "Today", "Capture Meeting\u2026", "---",
                                                     "Quit Quillet"}));

  ASSERT_TRUE(tray.click("Quit Quillet"));
  int status = 0;
  bool ended = false;
  spinUntil([&] { return ended = waitForChild(pid, 0s, &status); });
  if (!ended) ended = waitForChild(pid, 30s, &status);
  if (!ended) stopChild(pid, 1000ms);
  ASSERT_TRUE(ended) << readFile(output);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << readFile(output);
}

}  // namespace
}  // namespace quillet
