/*
 * Finds the user's cache folder, makes a uniquely named folder in it that lasts as long as its
 * object, and installs a build tree below a given destination. The UserCacheFolder constructor
 * builds on userCacheFolder() and leaves path_ empty on failure, which also tells the destructor
 * to remove nothing.
 */
#include "testing/staged_install.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "testing/child_process.h"

namespace quillet::platform::testing {

namespace fs = std::filesystem;

fs::path userCacheFolder() {
  std::ifstream in("/proc/self/environ");
  std::stringstream text;
  text << in.rdbuf();
  std::istringstream environment(text.str());
  std::string cache, home;
  // Entries end in NUL, not a newline. With no XDG_CACHE_HOME, "HOME=/home/u" loses its
  // 5-character prefix and gives /home/u/.cache.
  for (std::string entry; std::getline(environment, entry, '\0');) {
    if (entry.starts_with("XDG_CACHE_HOME=")) cache = entry.substr(15);
    if (entry.starts_with("HOME=")) home = entry.substr(5);
  }
  if (cache.starts_with('/')) return cache;
  if (home.starts_with('/')) return fs::path(home) / ".cache";
  return {};
}

UserCacheFolder::UserCacheFolder(const std::string& prefix) {
  const fs::path cache = userCacheFolder();
  if (cache.empty()) {
    error_ = "neither XDG_CACHE_HOME nor HOME names the user's cache folder";
    return;
  }
  std::error_code ec;
  fs::create_directories(cache, ec);
  std::string pattern = (cache / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
  if (ec || ::mkdtemp(pattern.data()) == nullptr) {
    error_ = "cannot make a folder in " + cache.string();
    return;
  }
  path_ = pattern;
}

UserCacheFolder::~UserCacheFolder() {
  std::error_code ignored;
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

fs::path stageInstall(const std::string& cmake, const fs::path& build, const fs::path& destdir, bool strip,
                      std::string* why) {
  int status = 0;
  // DESTDIR goes in front of the /usr prefix, hence the result <destdir>/usr; 2>&1 brings CMake's
  // error messages into *why.
  const std::string out = runCommand("DESTDIR='" + destdir.string() + "' '" + cmake + "' --install '" + build.string() +
                                         "' --prefix /usr" + (strip ? " --strip" : "") + " 2>&1",
                                     &status);
  if (status != 0) {
    *why = out;
    return {};
  }
  return destdir / "usr";
}

}  // namespace quillet::platform::testing
