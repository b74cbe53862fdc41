/*
 * Lets one holder at a time own a settings folder, by an exclusive flock on a file named after
 * that folder. instanceLockFile works out the path, take opens and locks it without waiting, and
 * the returned object keeps the descriptor until it is destroyed. The kernel drops the lock when
 * the process ends, so a file left behind blocks nobody.
 */
#include "quillet/platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quillet/platform/paths.h"

namespace quillet::platform {
namespace {

// FNV-1a: the same name for the same folder in every build and run.
uint64_t stableHash(const std::string& text) {
  // Changing these constants renames the lock files, and builds with different names would not see
  // each other's lock. The product wraps modulo 2^64.
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::take(const std::filesystem::path& file, Outcome* outcome,
                                                 Status* status) {
  *status = Status::success();
  if (file.empty()) {
    *outcome = Outcome::unavailable;
    *status = Status::failed("there is no folder for the lock (neither XDG_RUNTIME_DIR nor HOME is set)");
    return nullptr;
  }
  std::error_code made;
  std::filesystem::create_directories(file.parent_path(), made);  // a failure shows at open
  // Close-on-exec matters: a program started from here would otherwise inherit the descriptor and
  // keep the lock alive after the holder has gone.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *outcome = Outcome::unavailable;
    *status = Status::failed("cannot open " + file.string() + ": " + std::strerror(errno));
    return nullptr;
  }
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // close may overwrite errno, so it is saved first.
    const int err = errno;
    ::close(fd);
    // Being held elsewhere is an ordinary answer: the status stays a success.
    if (err == EWOULDBLOCK) {
      *outcome = Outcome::heldElsewhere;
    } else {
      *outcome = Outcome::unavailable;
      *status = Status::failed("cannot lock " + file.string() + ": " + std::strerror(err));
    }
    return nullptr;
  }
  *outcome = Outcome::taken;
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

InstanceLock::~InstanceLock() { ::close(fd_); }

std::filesystem::path instanceLockFile(const std::filesystem::path& runtimeFolder,
                                       const std::filesystem::path& configFolder) {
  // A fixed name is enough inside the settings folder itself. With both folders empty the path is
  // empty, which take reports as unavailable.
  if (runtimeFolder.empty()) return configFolder.empty() ? configFolder : configFolder / "instance.lock";
  // One name for every spelling of the folder (links, "..", a trailing slash).
  std::error_code ec;
  std::filesystem::path settings = std::filesystem::weakly_canonical(configFolder, ec);
  if (ec) settings = configFolder.lexically_normal();
  // "/a/b/" has no file name, so its parent "/a/b" is used; the root stays as it is.
  if (!settings.has_filename() && settings.has_parent_path() && settings != settings.root_path()) {
    settings = settings.parent_path();
  }
  // The name takes 8 + 16 + 5 = 29 characters and a terminator, within the 40.
  char name[40];
  std::snprintf(name, sizeof name, "quillet-%016llx.lock",
                static_cast<unsigned long long>(stableHash(settings.string())));
  return runtimeFolder / name;
}

std::filesystem::path instanceLockFile() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative XDG_RUNTIME_DIR counts as unset.
  return instanceLockFile(runtime && *runtime == '/' ? std::filesystem::path(runtime) : std::filesystem::path(),
                          configFolder());
}

}  // namespace quillet::platform
