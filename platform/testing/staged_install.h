// An installed copy of the build for tests and benchmarks: staged by `cmake --install` in a
// folder of the user's cache folder, outside every temporary folder wherever the build tree
// lies, so that the copy counts as installed (install_layout.h).
#pragma once

#include <filesystem>
#include <string>

namespace quillet::platform::testing {

// The user's cache folder, ${XDG_CACHE_HOME:-$HOME/.cache}, as the process was started with
// it (/proc/self/environ): a test's own set-up points XDG_CACHE_HOME into a temporary folder
// before main. Empty when neither names an absolute folder.
std::filesystem::path userCacheFolder();

// A folder of one test's or benchmark's own in the user's cache folder (<prefix>-XXXXXX),
// removed with everything in it afterwards. Its path is empty, and `error` says why, when it
// could not be made.
class UserCacheFolder {
 public:
  explicit UserCacheFolder(const std::string& prefix);
  ~UserCacheFolder();
  UserCacheFolder(const UserCacheFolder&) = delete;
  UserCacheFolder& operator=(const UserCacheFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path path_;
  std::string error_;
};

// Installs the build tree `build` with the CMake at `cmake` into <destdir>/usr, stripped as
// the package is when `strip`; the staged prefix, or empty with `why` set to what CMake said.
std::filesystem::path stageInstall(const std::string& cmake, const std::filesystem::path& build,
                                   const std::filesystem::path& destdir, bool strip, std::string* why);

}  // namespace quillet::platform::testing
