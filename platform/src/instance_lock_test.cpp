#include "quillet/platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "testing/child_process.h"
#include "testing/temp_folder.h"

namespace quillet::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

// flock(1) run on `file`: exit 0 when it could take the lock at once, 1 when it was held.
int lockFromAnotherProcess(const std::filesystem::path& file) {
  int status = -1;
  testing::runCommand("flock -n -E 1 '" + file.string() + "' true", &status);
  return status;
}

TEST(InstanceLockTest, ASecondProcessFindsItHeldUntilTheHolderLetsGoOrEnds) {
  TempFolder folder("quillet-instance-lock");
  const auto file = folder / "runtime" / "quillet.lock";  // its folder is made too
  InstanceLock::Outcome outcome;
  Status status;
  auto lock = InstanceLock::take(file, &outcome, &status);
  ASSERT_NE(lock, nullptr) << status.message();
  EXPECT_EQ(outcome, InstanceLock::Outcome::taken);
  EXPECT_EQ(lockFromAnotherProcess(file), 1);
  // Another open of the file, as a second copy makes it, finds it held as well.
  EXPECT_EQ(InstanceLock::take(file, &outcome, &status), nullptr);
  EXPECT_EQ(outcome, InstanceLock::Outcome::heldElsewhere);
  EXPECT_TRUE(status.ok()) << status.message();
  lock.reset();
  EXPECT_EQ(lockFromAnotherProcess(file), 0);

  // Held by another process (flock itself; -o keeps it from the command it runs): taken
  // once that process has ended, however it ended.
  const auto marker = folder / "holding";
  testing::ChildOptions holder;
  holder.argv = {"flock", "-o", file.string(), "sh", "-c", "touch '" + marker.string() + "'; exec sleep 60"};
  const pid_t pid = testing::startChild(holder);
  ASSERT_GT(pid, 0);
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(InstanceLock::take(file, &outcome, &status), nullptr);
  EXPECT_EQ(outcome, InstanceLock::Outcome::heldElsewhere);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(testing::waitForChild(pid, 30s));
  lock = InstanceLock::take(file, &outcome, &status);
  EXPECT_NE(lock, nullptr) << status.message();
  EXPECT_EQ(outcome, InstanceLock::Outcome::taken);
}

TEST(InstanceLockTest, AFileThatCannotBeMadeIsUnavailableAndSaysWhy) {
  TempFolder folder("quillet-instance-lock");
  testing::writeFileText(folder / "file", "");
  for (const std::filesystem::path& file : {folder / "file" / "quillet.lock", std::filesystem::path()}) {
    SCOPED_TRACE(file);
    InstanceLock::Outcome outcome;
    Status status;
    EXPECT_EQ(InstanceLock::take(file, &outcome, &status), nullptr);
    EXPECT_EQ(outcome, InstanceLock::Outcome::unavailable);
    EXPECT_FALSE(status.message().empty());
  }
}

TEST(InstanceLockTest, OneFilePerSettingsFolderInTheRuntimeFolder) {
  TempFolder folder("quillet-instance-lock");
  const auto runtime = folder / "runtime";
  const auto settings = folder / "config" / "Quillet";
  const auto lock = instanceLockFile(runtime, settings);
  EXPECT_EQ(lock.parent_path(), runtime);
  EXPECT_EQ(lock.filename().string().size(), std::string("quillet-0123456789abcdef.lock").size()) << lock;
  // Every spelling of the same folder gives the same file; another folder another one.
  std::filesystem::create_directories(folder / "config" / "other");
  std::filesystem::create_directory_symlink(folder / "config", folder / "link");
  for (const auto& same : {settings.string() + "/", (folder / "config" / "other" / ".." / "Quillet").string(),
                           (folder / "link" / "Quillet").string()}) {
    EXPECT_EQ(instanceLockFile(runtime, same), lock) << same;
  }
  EXPECT_NE(instanceLockFile(runtime, folder / "config2" / "Quillet"), lock);
  // Without a runtime folder, the settings folder holds it.
  EXPECT_EQ(instanceLockFile({}, settings), settings / "instance.lock");
  EXPECT_EQ(instanceLockFile({}, {}), std::filesystem::path());
}

}  // namespace
}  // namespace quillet::platform
