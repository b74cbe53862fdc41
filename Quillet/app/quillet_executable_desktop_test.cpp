// The real `quillet` program: its command line and a start without a display end it before it
// makes any folder; on the test display and session bus it logs its start line and, run from
// the build tree, adds no autostart entry; its start loads no speech library; a second start
// hands over to it (showing its hidden window) and ends with 0, and SIGTERM ends it with 0
// after its confirmed quit; its tray item reaches a tray host, and the item's "Quit Quillet"
// ends it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "quillet/application/command_line.h"
#include "comma_locale.h"
#include "quillet/base/preferences.h"
#include "testing/child_process.h"
#include "testing/desktop_session.h"
#include "testing/fake_tray.h"
#include "testing/temp_folder.h"

namespace quillet {
namespace {

using namespace platform::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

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

// What one run of the program printed and how it ended.
struct ProgramRun {
  int status = -1;  // the exit status; -1 when it did not exit by itself within a minute
  std::string out, err;
};

// Runs `quillet` with `args` and `env` in a home whose user folders do not exist yet, and
// answers whether it made anything there.
ProgramRun runQuillet(const std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>> env,
               const std::vector<std::string>& unset, bool* madeFolders) {
  TempFolder root("quillet-command-line");
  const fs::path home = root / "home";
  fs::create_directories(home);
  env.emplace_back("HOME", home.string());
  for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
    env.emplace_back(variable, (home / variable).string());
  }
  // As in every login session (without it GLib makes the cache folder to stand in for it
  // when the toolkit looks for a display).
  fs::create_directories(root / "runtime");
  fs::permissions(root / "runtime", fs::perms::owner_all);
  env.emplace_back("XDG_RUNTIME_DIR", (root / "runtime").string());
  ChildOptions options;
  options.argv = {QUILLET_EXECUTABLE};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = std::move(env);
  options.unsetEnv = unset;
  options.outputPath = root / "err";
  const int out = ::open((root / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  options.stdoutFd = out;
  ProgramRun run;
  const pid_t pid = startChild(options);
  ::close(out);
  int status = 0;
  if (pid > 0 && waitForChild(pid, 60s, &status) && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  if (pid > 0 && run.status < 0) stopChild(pid, 1000ms);
  run.out = readFile(root / "out");
  run.err = readFile(root / "err");
  *madeFolders = fs::directory_iterator(home) != fs::directory_iterator();
  return run;
}

// Its options answer at once, without a display, and neither they, a refused option nor a
// missing display make a folder. A missing display is one line of its own, no toolkit warning.
TEST(QuilletExecutableTest, AnswersItsCommandLineAndAMissingDisplayBeforeMakingFolders) {
  const std::vector<std::string> noDisplay = {"DISPLAY", "WAYLAND_DISPLAY"};
  const std::string version = versionText(Preferences::version(), Preferences::build());
  const std::string usage = "\nTry 'quillet --help' to see the options.\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--version"}, {}, 0, version, ""},
      {{"--help"}, {}, 0, helpText(), ""},
      {{"--background", "--bogus"}, {}, 2, "", "quillet: unknown option '--bogus'" + usage},
      {{"notes.txt"}, {}, 2, "", "quillet: unexpected argument 'notes.txt': Quillet opens no files" + usage},
      {{}, {}, 1, "", noDisplayText(nullptr, nullptr)},
      {{"--background"}, {{"DISPLAY", ":9999"}}, 1, "", noDisplayText(":9999", nullptr)},
  };
  for (const Case& c : cases) {
    const std::string shown = c.args.empty() ? "(no arguments)" : c.args.back();
    bool madeFolders = true;
    const ProgramRun run = runQuillet(c.args, c.env, noDisplay, &madeFolders);
    EXPECT_EQ(run.status, c.status) << shown << "\n" << run.err;
    EXPECT_EQ(run.out, c.out) << shown;
    EXPECT_EQ(run.err, c.err) << shown;
    EXPECT_FALSE(madeFolders) << shown;
  }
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

// The first visible window that `xdotool search` finds with `criteria`; empty when none.
std::string findWindow(const std::string& criteria) {
  std::istringstream ids(runCommand("xdotool search --onlyvisible " + criteria + " 2>/dev/null"));
  std::string id;
  ids >> id;
  return id;
}

// The sizes of the icons that window `id` gives the window manager, as xprop lists them
// ("Icon (48 x 48):").
std::vector<int> iconSizesOf(const std::string& id) {
  const std::string text = runCommand("xprop -len 4000000 -id " + id + " _NET_WM_ICON 2>/dev/null");
  std::vector<int> sizes;
  for (size_t at = text.find("Icon ("); at != std::string::npos; at = text.find("Icon (", at + 1)) {
    sizes.push_back(std::atoi(text.c_str() + at + 6));
  }
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

// The icons shipped in the build tree that a copy run from there gives its windows (all but
// the 512-pixel one, too large for the window manager's property).
const std::vector<int> kShippedIconSizes = {16, 24, 32, 48, 64, 128, 256};

// The program started on the test display and session bus, ended with SIGTERM after the test.
class StartedQuilletTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(session_.display(), nullptr) << session_.error();
    ASSERT_NE(session_.bus(), nullptr) << session_.error();
    ChildOptions options;
    pid_ = startQuillet(files_, "--no-install", &options);
    ASSERT_GT(pid_, 0) << "log: " << readFile(files_.log) << "\noutput: " << readFile(files_.output);
  }
  void TearDown() override {
    if (pid_ <= 0) return;
    EXPECT_EQ(::kill(pid_, SIGTERM), 0) << "it ended by itself";
    int status = 0;
    if (!waitForChild(pid_, 30s, &status)) stopChild(pid_, 1000ms);
  }

  DesktopSession session_;
  const Files files_;
  pid_t pid_ = -1;
};

TEST_F(StartedQuilletTest, ItsWindowAndItsAboutWindowShowQuilletsIcon) {
  std::string window;
  EXPECT_TRUE(waitUntil([&] { return !(window = findWindow("--pid " + std::to_string(pid_))).empty(); }, 30s));
  EXPECT_EQ(iconSizesOf(window), kShippedIconSizes);
  // The About command, as the menu sends it: the application's exported action.
  const std::string about =
      "gdbus call --session --dest com.quillet.desktop --object-path /com/quillet/desktop "
      "--method org.gtk.Actions.Activate showAbout '[]' '{}' >/dev/null 2>&1";
  std::string aboutWindow;
  EXPECT_TRUE(waitUntil(
      [&] {
        if (std::system(about.c_str()) != 0) return false;  // the menu is not set yet
        return !(aboutWindow = findWindow("--name '^About Quillet$'")).empty();
      },
      30s));
  EXPECT_EQ(iconSizesOf(aboutWindow), kShippedIconSizes);
}

// A start loads the speech core (and ONNX Runtime under it) only when speech is needed: not
// for its window nor for the launch steps after it (the updater's line is one of them).
TEST_F(StartedQuilletTest, ItsStartLoadsNoSpeechLibrary) {
  EXPECT_TRUE(waitUntil([&] { return showsAWindow(pid_); }, 30s));
  EXPECT_TRUE(waitForText(files_.log, "set QUILLET_UPDATE_FEED_URL", 30s)) << readFile(files_.log);
  const std::string maps = readFile("/proc/" + std::to_string(pid_) + "/maps");
  EXPECT_NE(maps.find("libwebkit2gtk"), std::string::npos);
  EXPECT_EQ(maps.find("liblarkspur"), std::string::npos);
  EXPECT_EQ(maps.find("libonnxruntime"), std::string::npos);
}

// The colour of the pixel at (x, y) of window `id` as ImageMagick writes it ("#111A21"); empty
// when the grab fails.
std::string pixelOf(const std::string& id, int x, int y) {
  const std::string text = runCommand("import -window " + id + " -crop 1x1+" + std::to_string(x) + "+" +
                                      std::to_string(y) + " -depth 8 txt:- 2>/dev/null");
  const size_t hash = text.find('#', text.find("0,0:"));
  return hash == std::string::npos ? std::string() : text.substr(hash, 7);
}

// GTK sets the process's locale from LANG: under a German one, whose numbers read "0,5", the
// offline screen still has its navy background and GTK warns about no CSS. The page's server
// is made unreachable through a proxy that refuses every connection (outside GNOME, GLib takes
// the proxy from the environment), so the offline screen shows on any network.
TEST(QuilletExecutableTest, UnderAGermanLocaleTheOfflineScreenIsNavy) {
  std::string why;
  ASSERT_TRUE(testing::CommaLocale::available(&why)) << why;
  DesktopSession session;
  ASSERT_NE(session.display(), nullptr) << session.error();
  ASSERT_NE(session.bus(), nullptr) << session.error();

  const Files files;
  ChildOptions options;
  options.env = {{"LANG", testing::CommaLocale::kName},
                 {"https_proxy", "http://127.0.0.1:9"},
                 {"http_proxy", "http://127.0.0.1:9"}};
  options.unsetEnv = {"LC_ALL", "LC_NUMERIC", "LANGUAGE", "no_proxy", "XDG_CURRENT_DESKTOP"};
  const pid_t pid = startQuillet(files, "--no-install", &options);
  ASSERT_GT(pid, 0) << "log: " << readFile(files.log) << "\noutput: " << readFile(files.output);

  std::string window;
  EXPECT_TRUE(waitUntil([&] { return !(window = findWindow("--pid " + std::to_string(pid))).empty(); }, 30s));
  const std::string geometry = runCommand("xdotool getwindowgeometry --shell " + window + " 2>/dev/null");
  const size_t height = geometry.find("HEIGHT=");
  const int windowHeight = height == std::string::npos ? 0 : std::atoi(geometry.c_str() + height + 7);
  ASSERT_GT(windowHeight, 100) << geometry;
  // Low on the left, below the header and away from the offline view's icon, text and button.
  std::string pixel;
  EXPECT_TRUE(waitUntil([&] { return (pixel = pixelOf(window, 40, windowHeight - 40)) == "#111A21"; }, 60s))
      << "pixel " << pixel << "\nlog: " << readFile(files.log);
  EXPECT_NE(readFile(files.log).find("Load failed"), std::string::npos) << readFile(files.log);
  EXPECT_EQ(readFile(files.output).find("Theme parsing error"), std::string::npos) << readFile(files.output);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  if (!waitForChild(pid, 30s, &status)) stopChild(pid, 1000ms);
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
  // Offline no page can take a capture: its item is disabled rather than doing nothing.
  for (const auto& entry : tray.menu()) {
    if (entry.label == "---") continue;
    EXPECT_EQ(entry.enabled, entry.label != "Capture Meeting\u2026") << entry.label;
  }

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
