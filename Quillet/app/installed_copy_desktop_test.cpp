// The installed application: `cmake --install` into a staging folder (DESTDIR) carries the
// executable, its private libraries and web-process extension, the desktop entry, icons and
// metainfo; the installed executable runs from there on the test display with a private bus
// (its start line, its window with the desktop entry's window class and Quillet's icon, its
// web process on the installed extension, its autostart entry naming it), the installed
// extension answers a loopback page's "hello", and the Debian package lists the same files.
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "quillet/platform/glib_main_loop.h"
#include "quillet/platform/install_layout.h"
#include "quillet/platform/webkit_engine.h"
#include "quillet/window/bridge_host.h"
#include "quillet/window/quillet_web_view.h"
#include "testing/child_process.h"
#include "testing/staged_install.h"
#include "testing/desktop_session.h"
#include "testing/desktop_view_host.h"
#include "testing/http_test_server.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
namespace pt = platform::testing;
using pt::runCommand;
using namespace std::chrono_literals;

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

template <class F>
bool waitUntil(F&& holds, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (holds()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return holds();
}

// The test's own folder (the parent of its TMPDIR). It lies in the build tree, which may
// itself lie in a temporary folder (a clone under /tmp).
fs::path testRoot() { return fs::path(std::getenv("TMPDIR")).parent_path(); }

// Installs the build into <destdir>/usr; the staged prefix, or empty with `why` set.
fs::path stage(const fs::path& destdir, std::string* why) {
  return pt::stageInstall(CMAKE_COMMAND, QUILLET_BUILD_DIR, destdir, false, why);
}

// What an installed copy carries, relative to its prefix.
const char* const kInstalledFiles[] = {
    "bin/quillet",
    "lib/quillet/lib/liblarkspur.so",
    "lib/quillet/lib/libonnxruntime.so.1",
    "lib/quillet/web-extensions/libquillet-web-extension.so",
    "lib/quillet/web-extensions/libquillet-script-dialog-guard.so",
    "share/applications/com.quillet.desktop.desktop",
    "share/metainfo/com.quillet.desktop.metainfo.xml",
    "share/icons/hicolor/scalable/apps/com.quillet.desktop.svg",
    "share/icons/hicolor/16x16/apps/com.quillet.desktop.png",
    "share/icons/hicolor/48x48/apps/com.quillet.desktop.png",
    "share/icons/hicolor/256x256/apps/com.quillet.desktop.png",
    "share/icons/hicolor/512x512/apps/com.quillet.desktop.png",
    "share/quillet/icons/hicolor/scalable/status/StatusIcon-symbolic.svg",
    "share/quillet/icons/hicolor/scalable/status/StatusIconCapturing-symbolic.svg",
    "share/doc/quillet/copyright",
    "share/doc/quillet/changelog.Debian.gz",
    "share/man/man1/quillet.1.gz",
    "share/lintian/overrides/quillet",
};

// The value of `key` in the desktop entry's text.
std::string entryValue(const std::string& entry, const std::string& key) {
  const size_t at = entry.find("\n" + key + "=");
  if (at == std::string::npos) return {};
  const size_t from = at + key.size() + 2;
  return entry.substr(from, entry.find('\n', from) - from);
}

// The processes whose parent is `pid`, and theirs (a sandbox may stand between).
std::vector<pid_t> descendantsOf(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readText(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != pid) continue;
    out.push_back(std::stoi(name));
    for (pid_t below : descendantsOf(out.back())) out.push_back(below);
  }
  return out;
}

// A copy staged by `cmake --install`, run on the test display and session bus.
class InstalledRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each run starts as a new user's first: the login entry and the preferences of an
    // earlier test in this process would otherwise decide what this one sees.
    std::error_code ec;
    fs::remove(autostart_, ec);
    fs::remove(preferences_, ec);
    fs::remove(log_, ec);
    ASSERT_NE(session_.display(), nullptr) << session_.error();
    ASSERT_NE(session_.bus(), nullptr) << session_.error();
    ASSERT_FALSE(staging_.path().empty()) << staging_.error();
    std::string why;
    prefix_ = stage(staging_.path(), &why);
    ASSERT_FALSE(prefix_.empty()) << why;
  }
  void TearDown() override {
    if (pid_ > 0) pt::stopChild(pid_, 2000ms);
  }

  // Starts <prefix>/bin/quillet with `args`; false when it cannot start.
  bool start(const fs::path& prefix, std::vector<std::string> args) {
    pt::ChildOptions options;
    options.argv = {(prefix / "bin/quillet").string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.outputPath = output_.string();
    options.unsetEnv = {"LD_LIBRARY_PATH"};
    pid_ = pt::startChild(options);
    return pid_ > 0;
  }
  bool logged(const std::string& text) { return readText(log_).find(text) != std::string::npos; }

  pt::DesktopSession session_;
  pt::UserCacheFolder staging_{"quillet-installed-test"};
  fs::path prefix_;
  pid_t pid_ = -1;
  const fs::path state_ = std::getenv("XDG_STATE_HOME");
  const fs::path config_ = std::getenv("XDG_CONFIG_HOME");
  const fs::path log_ = state_ / "Quillet" / "Quillet.log";
  const fs::path output_ = state_ / "quillet-output.txt";
  const fs::path autostart_ = config_ / "autostart" / "quillet.desktop";
  const fs::path preferences_ = config_ / "Quillet" / "preferences.json";
};

TEST_F(InstalledRun, CarriesItsPartsAndRunsFromThem) {
  const fs::path& prefix = prefix_;
  for (const char* file : kInstalledFiles) EXPECT_TRUE(fs::exists(prefix / file)) << file;
  // The executable finds its private libraries through its own run path only.
  EXPECT_NE(runCommand("readelf -d " + quoted(prefix / "bin/quillet")).find("[$ORIGIN/../lib/quillet/lib]"), std::string::npos);
  const platform::InstallLayout layout = platform::installLayoutOf(prefix / "bin/quillet", {});
  EXPECT_TRUE(layout.installed);
  EXPECT_EQ(layout.webExtensions, fs::canonical(prefix / "lib/quillet/web-extensions"));
  // A copy inside a temporary folder rightly runs as not installed: should the user's cache
  // folder itself lie in one, what follows cannot be shown.
  if (layout.installed && !platform::installLayoutOf(prefix / "bin/quillet", platform::temporaryFolders()).installed)
    GTEST_SKIP() << "the user's cache folder, where " << prefix << " is staged, lies inside a temporary folder";

  ASSERT_TRUE(start(prefix, {}));
  const pid_t pid = pid_;
  // Its start line, its window, and the window class that the desktop entry names.
  ASSERT_TRUE(waitUntil([&] { return logged(") starting; server https://"); }, 60s))
      << readText(log_) << readText(output_);
  std::string window;
  ASSERT_TRUE(waitUntil(
      [&] {
        window = runCommand("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null | head -n1");
        return !window.empty();
      },
      60s))
      << readText(output_);
  window.erase(window.find_last_not_of("\n") + 1);
  const std::string entry = readText(prefix / "share/applications/com.quillet.desktop.desktop");
  const std::string wmClass = runCommand("xprop -id " + window + " WM_CLASS");
  EXPECT_FALSE(entryValue(entry, "StartupWMClass").empty());
  EXPECT_NE(wmClass.find("\"" + entryValue(entry, "StartupWMClass") + "\"\n"), std::string::npos) << wmClass;
  EXPECT_EQ(entryValue(entry, "Exec"), "quillet");  // it opens no files or addresses: no %U
  // Its window carries Quillet's icon, from the installed icons (this prefix is not one the
  // icon theme searches).
  EXPECT_NE(runCommand("xprop -len 4000000 -id " + window + " _NET_WM_ICON").find("Icon (256 x 256)"), std::string::npos);

  // Its web process loaded the installed extension, not the build tree's.
  const std::string extension = fs::canonical(prefix / "lib/quillet/web-extensions/libquillet-web-extension.so");
  EXPECT_TRUE(waitUntil(
      [&] {
        for (pid_t child : descendantsOf(pid)) {
          if (readText("/proc/" + std::to_string(child) + "/maps").find(extension) != std::string::npos) return true;
        }
        return false;
      },
      60s))
      << "no web process of " << pid << " maps " << extension;

  // Running installed, it adds its login item once, naming the installed executable.
  EXPECT_TRUE(waitUntil([&] { return fs::exists(autostart_); }, 30s));
  EXPECT_EQ(entryValue(readText(autostart_), "Exec"),
            "\"" + fs::canonical(prefix / "bin/quillet").string() + "\" --login-item");
  EXPECT_EQ(entryValue(readText(autostart_), "TryExec"), fs::canonical(prefix / "bin/quillet").string());
  EXPECT_NE(readText(preferences_).find("addedLoginItem"), std::string::npos);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(pt::waitForChild(pid, 30s, &status)) << readText(output_);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << readText(output_);
}

TEST_F(InstalledRun, RunFromATemporaryFolderLeavesTheLoginItemAlone) {
  // The same copy, in the temporary folder (copied: the two may lie on different file systems).
  const fs::path prefix = fs::path(std::getenv("TMPDIR")) / "usr";
  fs::copy(prefix_, prefix, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  EXPECT_FALSE(platform::installLayoutOf(prefix / "bin/quillet", {std::getenv("TMPDIR")}).installed);

  ASSERT_TRUE(start(prefix, {"--background"}));
  // The update line comes right before the login item's turn at launch.
  ASSERT_TRUE(waitUntil([&] { return logged("QUILLET_UPDATE_FEED_URL"); }, 60s)) << readText(log_);
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(fs::exists(autostart_));
  EXPECT_EQ(readText(preferences_).find("addedLoginItem"), std::string::npos);
}

struct Recorder : BridgeHostDelegate {
  std::vector<BridgeMessage> events;
  void bridgeHostDidReceive(BridgeHost&, const BridgeMessage& event) override { events.push_back(event); }
  void bridgeHostHandle(BridgeHost&, const BridgeMessage&, BridgeReply reply) override { reply.send({}); }
};

TEST(InstalledCopy, ItsExtensionAnswersHelloFromALoopbackPage) {
  ASSERT_TRUE(pt::startToolkit()) << "no display";
  std::string why;
  const fs::path prefix = stage(testRoot() / "stage", &why);
  ASSERT_FALSE(prefix.empty()) << why;
  platform::WebEngineConfig config;
  config.dataFolder = testRoot() / "web-data";
  config.cacheFolder = testRoot() / "web-cache";
  config.applicationVersion = "2.3.1";
  config.handlers = {bridgeHandler()};
  config.extensionFolder = prefix / "lib/quillet/web-extensions";
  std::unique_ptr<platform::WebEngine> engine = platform::createWebEngine(config);

  pt::HttpTestServer app{"127.0.0.1"};
  platform::GlibMainLoop loop;
  BridgeHostOptions options{OriginRules(*WebOrigin::from_string(app.url("")), false)};
  options.appVersion = "2.3.1";
  options.log = [](std::string_view) {};
  Recorder delegate;
  {
    QuilletWebView web(*engine, loop, options, WebViewLook{1.0, {0.1, 0.1, 0.1, 1}});
    pt::OffscreenViewHost window(web.view());
    web.bridge().setDelegate(&delegate);
    pt::HttpScript page;
    page.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    page.body = R"(<!doctype html><script>
      const q = (m) => window.webkit.messageHandlers.quillet.postMessage(m);
      (async () => {
        const hello = await q({v: 1, type: "hello", id: "h1", payload: {bridge: 1}});
        await q({v: 1, type: "report", payload: {hello}});
      })();</script>)";
    app.script("/", page);
    web.view().loadUrl(app.url("/"));
    ASSERT_TRUE(pt::spinUntil([&] { return !delegate.events.empty() && delegate.events.back().type == "report"; }));
    web.bridge().setDelegate(nullptr);
  }
  const BridgeMessage& report = delegate.events.back();
  const Object* hello = read_object(report.payload, "hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(read_string(*hello, "id"), "h1");
  const Object* payload = read_object(*hello, "payload");
  ASSERT_TRUE(payload);
  EXPECT_EQ(read_int(*payload, "bridge"), 1);
  EXPECT_EQ(read_string(*payload, "platform"), "macos");
  engine.reset();
}

// Makes the Debian package of this build into <root>/package; its path, or empty with `why` set.
fs::path makePackage(std::string* why) {
  const fs::path out = testRoot() / "package";
  int status = 0;
  const std::string made = runCommand("'" CPACK_COMMAND "' -G DEB --config '" QUILLET_BUILD_DIR "/CPackConfig.cmake' -B " +
                                   quoted(out) + " 2>&1",
                               &status);
  *why = made;
  if (status != 0) return {};
  for (const auto& e : fs::directory_iterator(out)) {
    if (e.path().extension() == ".deb") return e.path();
  }
  return {};
}

// The text of the file at `path` (below the package's root, without "./") in package `deb`.
std::string packagedText(const fs::path& deb, const std::string& path) {
  return runCommand("dpkg-deb --fsys-tarfile " + quoted(deb) + " | tar -xOf - './" + path + "'");
}

TEST(DebianPackage, CarriesTheInstalledFilesUnderThePrefixWithComputedDependencies) {
  std::string why;
  const fs::path deb = makePackage(&why);
  ASSERT_FALSE(deb.empty()) << why;

  int status = 0;
  const std::string contents = runCommand("dpkg-deb --contents " + quoted(deb), &status);
  ASSERT_EQ(status, 0);
  for (const char* file : kInstalledFiles) {
    EXPECT_NE(contents.find(std::string(" ./usr/") + file + "\n"), std::string::npos) << file << "\n" << contents;
  }
  // Everything it carries lies under the prefix.
  std::istringstream lines(contents);
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with(" ./")) continue;
    EXPECT_NE(line.find(" ./usr/"), std::string::npos) << line;
  }
  // Dependencies come from the libraries it links; its private libraries are not among them.
  const std::string depends = runCommand("dpkg-deb --field " + quoted(deb) + " Depends");
  EXPECT_NE(depends.find("libc6"), std::string::npos) << depends;
  EXPECT_NE(depends.find("libwebkit2gtk-4.1-0"), std::string::npos) << depends;
  EXPECT_NE(depends.find("libpulse0"), std::string::npos) << depends;
  EXPECT_EQ(depends.find("onnxruntime"), std::string::npos) << depends;
  EXPECT_EQ(depends.find("larkspur"), std::string::npos) << depends;
  // No maintainer script writes anything at install time.
  const std::string control = runCommand("dpkg-deb --info " + quoted(deb));
  for (const char* script : {"preinst", "postinst", "prerm", "postrm"}) {
    EXPECT_EQ(control.find(std::string(" ") + script + " "), std::string::npos) << control;
  }
  // The copyright file carries ONNX Runtime's licence and its third-party notices.
  const std::string copyright = packagedText(deb, "usr/share/doc/quillet/copyright");
  EXPECT_NE(copyright.find("Files: usr/lib/quillet/lib/libonnxruntime.so.1\nCopyright: Microsoft Corporation\n"),
            std::string::npos)
      << copyright.substr(0, 2000);
  EXPECT_NE(copyright.find("\n THIRD PARTY SOFTWARE NOTICES AND INFORMATION\n"), std::string::npos);
  // Debian's checker, where it is installed (scripts/setup installs it), finds no error.
  if (runCommand("command -v lintian").empty()) {
    std::fprintf(stderr, "lintian is not installed: the package was not checked with it\n");
    return;
  }
  const std::string findings = runCommand("lintian --fail-on error " + quoted(deb) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << findings;
}

// The paragraphs of a machine-readable copyright file: each field's value, its continuation
// lines joined to it with "\n".
using Paragraph = std::map<std::string, std::string>;
std::vector<Paragraph> paragraphsOf(const std::string& text) {
  std::vector<Paragraph> out(1);
  std::string field;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find_first_not_of(" \t") == std::string::npos) {
      if (!out.back().empty()) out.emplace_back();
      field.clear();
    } else if (line[0] == ' ' || line[0] == '\t') {
      if (!field.empty()) out.back()[field] += "\n" + line.substr(1);
    } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
      field = line.substr(0, colon);
      const size_t start = line.find_first_not_of(" \t", colon + 1);
      out.back()[field] = start == std::string::npos ? "" : line.substr(start);
    }
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

std::set<std::string> wordsOf(const std::string& text) {
  std::istringstream in(text);
  std::set<std::string> words;
  for (std::string word; in >> word;) words.insert(word);
  return words;
}

std::string fieldOf(const Paragraph& paragraph, const std::string& name) {
  const auto found = paragraph.find(name);
  return found == paragraph.end() ? "" : found->second;
}

// The paragraph that governs `file`: the last one whose Files patterns match it ("*" also
// matches "/").
const Paragraph* paragraphFor(const std::vector<Paragraph>& paragraphs, const std::string& file) {
  const Paragraph* governing = nullptr;
  for (const Paragraph& p : paragraphs) {
    for (const std::string& pattern : wordsOf(fieldOf(p, "Files"))) {
      if (::fnmatch(pattern.c_str(), file.c_str(), 0) == 0) governing = &p;
    }
  }
  return governing;
}

// Code that a header-only library carries from a third party, by the header that holds it:
// the component the copyright file names for it, the holder its Copyright field must name and
// the licence its License field must name. Where the header states the licence's text in a
// comment beside the holder's name, the copyright file must hold that text as it stands.
struct CarriedCode {
  const char* header;  // the end of the header's path
  const char* component;
  const char* holder;
  const char* licence;
  bool noticeInHeader;
};
const CarriedCode kCarriedCode[] = {
    {"/boost/beast/zlib/detail/deflate_stream.ipp", "zlib", "Jean-loup Gailly and Mark Adler", "Zlib", true},
    {"/boost/beast/zlib/detail/inflate_stream.ipp", "zlib", "Jean-loup Gailly and Mark Adler", "Zlib", true},
    {"/boost/beast/core/detail/base64.ipp", "base64-Nyffenegger", "Rene Nyffenegger", "Zlib-Nyffenegger", true},
    {"/nlohmann/detail/conversions/to_chars.hpp", "Grisu2-Loitsch", "Florian Loitsch", "MIT", false},
    {"/nlohmann/detail/output/serializer.hpp", "UTF-8-decoder-Hoehrmann", "Bjoern Hoehrmann", "MIT", false},
};

// The object files that make up `binary` (a path in the build tree), read from Ninja's build
// graph: its own and those of the static libraries it links, not those of the shared
// libraries it links (binaries of their own).
void objectsOf(const std::string& binary, std::set<std::string>* objects, std::set<std::string>* seen) {
  if (!seen->insert(binary).second) return;
  int status = 0;
  const std::string query =
      runCommand("'" QUILLET_MAKE_PROGRAM "' -C '" QUILLET_BUILD_DIR "' -t query " + quoted(fs::path(binary)) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << query;
  std::istringstream lines(query);
  bool inputs = false;
  for (std::string line; std::getline(lines, line);) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    std::string item = line.substr(start);
    if (item.starts_with("input:")) inputs = true;
    else if (item.starts_with("outputs:")) inputs = false;
    if (!inputs || item.starts_with("input:") || item.starts_with("||")) continue;
    if (item.starts_with("| ")) item = item.substr(2);
    if (item.ends_with(".o")) objects->insert(item);
    if (item.ends_with(".a")) objectsOf(item, objects, seen);
  }
}

// The headers the compile of `objects` included, as Ninja recorded them from the compiler.
std::set<std::string> headersOf(const std::set<std::string>& objects) {
  std::string command = "'" QUILLET_MAKE_PROGRAM "' -C '" QUILLET_BUILD_DIR "' -t deps";
  for (const std::string& o : objects) command += " " + quoted(fs::path(o));
  std::istringstream lines(runCommand(command + " 2>&1"));
  std::set<std::string> headers;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("    ")) {
      headers.insert(line.substr(4));
    } else if (!line.empty()) {
      EXPECT_EQ(line.find("deps not found"), std::string::npos) << line << ": the build recorded no headers";
    }
  }
  return headers;
}

// Blanks, line breaks and the copyright file's " ." lines as one space.
std::string collapsed(const std::string& text) {
  std::string out;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    if (word == ".") continue;
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// The comment of `header` that holds `holder`'s name, from its "Copyright" line to its end.
std::string noticeIn(const fs::path& header, const std::string& holder) {
  const std::string text = readText(header);
  const size_t name = text.find(holder);
  if (name == std::string::npos) return {};
  const size_t from = text.rfind("Copyright", name);
  const size_t to = text.find("*/", name);
  if (from == std::string::npos || to == std::string::npos) return {};
  return text.substr(from, to - from);
}

// Each binary's paragraph of the copyright file names exactly the third-party components that
// the build puts in it: compiled in from what it links (header-only and static libraries,
// embedded data), carried inside a header-only library's headers that its compile included
// (kCarriedCode), or shipped as a file of its own. The build writes the first kind beside the
// package's documents from its targets, and Ninja records the headers each compile included,
// so a new dependency, or a header carrying someone else's code, fails here until its notice
// is added.
TEST(DebianPackage, CopyrightFileNamesEveryThirdPartyComponentOfItsBinaries) {
  std::string why;
  const fs::path deb = makePackage(&why);
  ASSERT_FALSE(deb.empty()) << why;
  const std::vector<Paragraph> copyright = paragraphsOf(packagedText(deb, "usr/share/doc/quillet/copyright"));
  const std::string contents = runCommand("dpkg-deb --contents " + quoted(deb));

  std::ifstream components(QUILLET_BUILD_DIR "/debian-docs/third-party-components.txt");
  std::set<std::string> binaries;
  for (std::string line; std::getline(components, line);) {
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string file = "usr/" + line.substr(0, tab);
    binaries.insert(file);
    EXPECT_NE(contents.find(" ./" + file + "\n"), std::string::npos) << file << " is not in the package";
    const Paragraph* paragraph = paragraphFor(copyright, file);
    ASSERT_NE(paragraph, nullptr) << file;
    const size_t builtAt = line.find('\t', tab + 1);
    std::set<std::string> components = wordsOf(line.substr(tab + 1, builtAt - tab - 1));
    if (builtAt != std::string::npos) {
      // One of our binaries: what its compile included carries code of others too.
      ASSERT_STREQ(QUILLET_GENERATOR, "Ninja") << "the headers a compile included are read from Ninja's record";
      std::set<std::string> objects, seen;
      objectsOf(fs::relative(line.substr(builtAt + 1), QUILLET_BUILD_DIR).string(), &objects, &seen);
      ASSERT_FALSE(objects.empty()) << file;
      for (const std::string& header : headersOf(objects)) {
        for (const CarriedCode& carried : kCarriedCode) {
          if (!header.ends_with(carried.header) || !components.insert(carried.component).second) continue;
          const std::string where = file + " includes " + header;
          EXPECT_NE(fieldOf(*paragraph, "Copyright").find(carried.holder), std::string::npos) << where;
          EXPECT_TRUE(wordsOf(fieldOf(*paragraph, "License")).contains(carried.licence)) << where;
          if (!carried.noticeInHeader) continue;
          const std::string notice = collapsed(noticeIn(header, carried.holder));
          ASSERT_FALSE(notice.empty()) << where << ", which no longer states " << carried.holder << "'s notice";
          bool held = false;
          for (const Paragraph& p : copyright)
            if (p.contains("License") && !p.contains("Files") && fieldOf(p, "License").starts_with(carried.licence + std::string("\n")))
              held = held || collapsed(fieldOf(p, "License")).find(notice) != std::string::npos;
          EXPECT_TRUE(held) << where << ": the licence " << carried.licence << " must hold its notice:\n" << notice;
        }
      }
    }
    EXPECT_EQ(wordsOf(fieldOf(*paragraph, "Third-Party-Components")), components)
        << file << ", in the paragraph of Files: " << fieldOf(*paragraph, "Files");
  }
  for (const char* file : kInstalledFiles) {
    const std::string path = std::string("usr/") + file;
    if (path.ends_with(".so") || path.ends_with(".so.1") || path == "usr/bin/quillet") {
      EXPECT_TRUE(binaries.contains(path)) << path << ": the build names no components for it";
    }
  }

  // The metainfo file is under the licence it states for itself.
  const std::string metainfoPath = "usr/share/metainfo/com.quillet.desktop.metainfo.xml";
  std::smatch licence;
  const std::string metainfo = packagedText(deb, metainfoPath);
  ASSERT_TRUE(std::regex_search(metainfo, licence, std::regex("<metadata_license>([^<]+)</metadata_license>")));
  const Paragraph* paragraph = paragraphFor(copyright, metainfoPath);
  ASSERT_NE(paragraph, nullptr);
  EXPECT_EQ(fieldOf(*paragraph, "License"), licence[1].str());
}

// Installs of one build tree run side by side (each test stages its own copy), and the install
// step writes the package's documents into the build tree while another install copies them:
// whatever moment a copy reads them, each document is whole. Here the documents are written
// again and again into a folder of the test's own while they are read back.
TEST(DebianPackage, ItsDocumentsAreWholeWhileAnotherInstallWritesThem) {
  const fs::path docs = testRoot() / "debian-docs";
  const fs::path script = testRoot() / "write-docs.cmake";
  std::ofstream(script) << "include([==[" QUILLET_BUILD_DIR "/debian-docs/inputs.cmake]==])\n"
                        << "set(QUILLET_DEBIAN_DOCS_DIR [==[" << docs.string() << "]==])\n"
                        << "include([==[" QUILLET_SOURCE_DIR "/cmake/QuilletDebianDocs.cmake]==])\n";
  const std::string write = "'" CMAKE_COMMAND "' -P " + quoted(script) + " 2>&1";
  int status = 0;
  const std::string first = runCommand(write, &status);
  ASSERT_EQ(status, 0) << first;
  const char* const kDocuments[] = {"copyright", "changelog.Debian.gz", "quillet.1.gz"};
  std::map<std::string, std::string> whole;
  for (const char* name : kDocuments) {
    whole[name] = readText(docs / name);
    ASSERT_FALSE(whole[name].empty()) << name;
  }

  std::atomic<bool> writing{true};
  std::string failedWrite;
  std::thread writer([&] {
    for (int i = 0; i < 30 && failedWrite.empty(); ++i) {
      int code = 0;
      const std::string out = runCommand(write, &code);
      if (code != 0) failedWrite = out;
    }
    writing = false;
  });
  size_t reads = 0;
  std::map<std::string, size_t> broken;
  while (writing) {
    for (const char* name : kDocuments) {
      ++reads;
      if (readText(docs / name) != whole[name]) ++broken[name];
    }
  }
  writer.join();
  EXPECT_TRUE(failedWrite.empty()) << failedWrite;
  EXPECT_GT(reads, 0u);
  for (const auto& [name, times] : broken) ADD_FAILURE() << name << " was read half-written " << times << " of " << reads << " times";
  // Nothing but the documents is left behind.
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(docs)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"copyright", "changelog.Debian.gz", "quillet.1.gz"}));
}

// The package's bytes do not depend on where it was built: no file in it names the source
// tree, the build tree or the folder of the downloaded dependencies (an executable that fell
// back on its build tree's web-extension folder carried that folder's path).
TEST(DebianPackage, ItsFilesNameNoFolderOfTheMachineThatBuiltIt) {
  std::string why;
  const fs::path deb = makePackage(&why);
  ASSERT_FALSE(deb.empty()) << why;
  const fs::path unpacked = testRoot() / "unpacked";
  int status = 0;
  const std::string out = runCommand("dpkg-deb -x " + quoted(deb) + " " + quoted(unpacked) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;

  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(unpacked)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    ++files;
    const std::string bytes = readText(entry.path());
    for (const char* folder : {QUILLET_SOURCE_DIR, QUILLET_BUILD_DIR, QUILLET_DEPS_DIR}) {
      EXPECT_EQ(bytes.find(folder), std::string::npos)
          << fs::relative(entry.path(), unpacked) << " names " << folder;
    }
  }
  EXPECT_GE(files, std::size(kInstalledFiles));
}

}  // namespace
}  // namespace quillet
