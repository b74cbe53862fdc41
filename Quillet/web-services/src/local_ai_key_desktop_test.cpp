// The self-hosted AI key in a real gnome-keyring, read back by another process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "quillet/web-services/local_ai.h"
#include "testing/child_process.h"
#include "testing/desktop_session.h"

namespace quillet {
namespace {

using namespace platform::testing;
using namespace std::chrono_literals;

// The keyring item is found by service and account together, so the LocalAIKey objects and the
// outside lookup must use the same value.
constexpr const char* kAccount = "https://app.quillet.com:8443";

// What `secret-tool lookup` prints for the key's item: another process's view of the keyring.
std::optional<std::string> lookUpElsewhere() {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  pid_t pid = startChild({.argv = {"secret-tool", "lookup", "service", "com.quillet.desktop.local-ai", "account", kAccount},
                          .stdoutFd = out[1]});
  // The parent's copy of the write end must be closed, or the pipe would never reach its end after
  // the child exits.
  close(out[1]);
  std::string text = readUntil(out[0], 10s, [](const std::string&) { return false; });
  close(out[0]);
  int status = 0;
  // secret-tool exits with a non-zero status when no item matches, so a missing key and a failed
  // lookup both come back as nullopt.
  if (!waitForChild(pid, 10s, &status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

platform::Status wait(const std::function<void(LocalAIKey::Done)>& call) {
  std::promise<platform::Status> done;
  // Capturing by reference works because wait() blocks on the future until the callback has set
  // the value.
  call([&](platform::Status s) { done.set_value(s); });
  return done.get_future().get();
}

TEST(LocalAIKeyDesktopTest, TheKeySurvivesARestartAndIsCleared) {
  DesktopSession session;
  ASSERT_NE(session.keyring(), nullptr) << session.error();
  auto store = platform::makeSecretServiceStore();
  {
    // The block ends this object and its cache with it, standing in for the end of a run.
    LocalAIKey key(*store, kAccount);
    EXPECT_EQ(key.readWaiting(), std::nullopt);
    ASSERT_TRUE(wait([&](auto done) { key.save("sk-local-0123456789", done); }).ok());
  }
  EXPECT_EQ(lookUpElsewhere(), "sk-local-0123456789");
  {
    LocalAIKey restarted(*store, kAccount);
    // A new object starts with nothing cached, so this value can only have come from the keyring.
    EXPECT_EQ(restarted.readWaiting(), "sk-local-0123456789");
    ASSERT_TRUE(wait([&](auto done) { restarted.clear(done); }).ok());
  }
  EXPECT_EQ(lookUpElsewhere(), std::nullopt);
  EXPECT_EQ(LocalAIKey(*store, kAccount).readWaiting(), std::nullopt);
}

TEST(LocalAIKeyDesktopTest, ALockedKeyringIsReportedAndTheKeyStaysForTheRun) {
  DesktopSession session;
  ASSERT_NE(session.keyring(), nullptr) << session.error();
  // Locked before the key object exists, so its first read and its save both meet a locked
  // keyring.
  ASSERT_TRUE(session.keyring()->lock()) << session.keyring()->error();
  auto store = platform::makeSecretServiceStore();
  LocalAIKey key(*store, kAccount, [](std::string_view) {});
  EXPECT_EQ(key.readWaiting(), std::nullopt);
  EXPECT_FALSE(wait([&](auto done) { key.save("sk-locked-0123456789", done); }).ok());
  // The earlier read cached the key as absent. save() replaced that before its write failed, so
  // the key is still answered from memory.
  EXPECT_EQ(key.readWaiting(), "sk-locked-0123456789");
}

}  // namespace
}  // namespace quillet
