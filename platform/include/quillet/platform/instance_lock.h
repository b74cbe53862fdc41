// One running copy of the application per profile: a lock that the first copy takes before
// it touches the profile and that a second copy finds taken.
#pragma once

#include <filesystem>
#include <memory>

#include "quillet/platform/status.h"

namespace quillet::platform {

class InstanceLock {
 public:
  enum class Outcome {
    taken,          // this process holds the lock now
    heldElsewhere,  // another process holds it: a copy is running on this profile
    unavailable,    // the lock file cannot be made or locked (the status says why)
  };

  // Takes the lock on `file` without waiting, creating the file and its folder when
  // missing. The lock is held while the returned object lives (null unless taken), and is
  // let go by the system when the process ends in any way; processes this one starts do not
  // inherit it.
  static std::unique_ptr<InstanceLock> take(const std::filesystem::path& file, Outcome* outcome, Status* status);

  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// The lock file of the profile whose settings live in `configFolder`: in `runtimeFolder`
// (the user's $XDG_RUNTIME_DIR, private to the user and emptied at logout) under a name made
// from the settings folder, so that copies on other profiles (other XDG folders) do not
// meet; without a runtime folder, in the settings folder itself. Empty when both are empty.
std::filesystem::path instanceLockFile(const std::filesystem::path& runtimeFolder,
                                       const std::filesystem::path& configFolder);

// The same for this process: $XDG_RUNTIME_DIR (when it is an absolute path) and configFolder().
std::filesystem::path instanceLockFile();

}  // namespace quillet::platform
