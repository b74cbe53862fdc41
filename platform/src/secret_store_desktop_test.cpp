// The Secret Service store against a real gnome-keyring started by the test harness.
#include <gtest/gtest.h>

#include "quillet/platform/secret_store.h"
#include "testing/desktop_session.h"
#include "testing/secret_calls.h"

namespace quillet::platform::testing {
namespace {

constexpr const char* kService = "com.quillet.desktop.test";

// Gives each test its own session, keyring and store. Members are destroyed in reverse order, so
// the store goes before the session whose keyring it uses.
class SecretStoreDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keyring_ = session_.keyring();
    // A fatal failure here ends SetUp and skips the test body, so no test runs with a null keyring
    // or store.
    ASSERT_NE(keyring_, nullptr) << session_.error();
    store_ = makeSecretServiceStore();
  }

  DesktopSession session_;
  GnomeKeyring* keyring_ = nullptr;
  std::unique_ptr<SecretStore> store_;
};

TEST_F(SecretStoreDesktopTest, WritesReadsOverwritesAndDeletes) {
  // A secret that was never written is an ok status with no value, which callers can tell apart
  // from a failure.
  auto [status, secret] = readSecret(*store_, kService, "https://app.quillet.com");
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(secret, std::nullopt);

  ASSERT_TRUE(writeSecret(*store_, kService, "https://app.quillet.com", "first key").ok());
  // A second account under the same service shows later that overwriting and deleting match the
  // account too, not just the service.
  ASSERT_TRUE(writeSecret(*store_, kService, "other account", "other").ok());
  EXPECT_EQ(readSecret(*store_, kService, "https://app.quillet.com").second, "first key");

  ASSERT_TRUE(writeSecret(*store_, kService, "https://app.quillet.com", "second key").ok());
  EXPECT_EQ(readSecret(*store_, kService, "https://app.quillet.com").second, "second key");

  // The explicit length keeps the leading zero byte from ending the string: 2 raw bytes and 14 of
  // JSON make 16. The round trip shows that secrets may be binary and need not be valid UTF-8.
  const std::string bytes("\x00\xff{\"name\":\"sid\"}", 16);
  ASSERT_TRUE(writeSecret(*store_, "com.quillet.desktop.session", "https://app.quillet.com", bytes).ok());
  EXPECT_EQ(readSecret(*store_, "com.quillet.desktop.session", "https://app.quillet.com").second, bytes);

  ASSERT_TRUE(removeSecret(*store_, kService, "https://app.quillet.com").ok());
  // Reading again tells a real deletion from a remove that merely answered ok.
  std::tie(status, secret) = readSecret(*store_, kService, "https://app.quillet.com");
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(secret, std::nullopt);
  EXPECT_TRUE(removeSecret(*store_, kService, "https://app.quillet.com").ok());  // nothing left to delete
  EXPECT_EQ(readSecret(*store_, kService, "other account").second, "other");  // untouched
}

TEST_F(SecretStoreDesktopTest, ALockedKeyringIsAnErrorNeverAPrompt) {
  ASSERT_TRUE(writeSecret(*store_, kService, "a", "secret").ok());
  ASSERT_TRUE(keyring_->lock()) << keyring_->error();

  const auto [status, secret] = readSecret(*store_, kService, "a");
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("locked"), std::string::npos) << status.message();
  EXPECT_EQ(secret, std::nullopt);
  // Were this ok and empty, a caller would take a locked keyring for a missing secret and might
  // replace one that still exists.
  const auto absent = readSecret(*store_, kService, "never written");
  EXPECT_FALSE(absent.first.ok()) << "an empty answer from a locked keyring";
  const Status write = writeSecret(*store_, kService, "b", "x");
  EXPECT_NE(write.message().find("locked"), std::string::npos) << write.message();
  const Status remove = removeSecret(*store_, kService, "a");
  EXPECT_NE(remove.message().find("locked"), std::string::npos) << remove.message();
}

TEST_F(SecretStoreDesktopTest, AKeyringThatIsGoneIsAnError) {
  ASSERT_TRUE(writeSecret(*store_, kService, "a", "secret").ok());
  // The write before this proves that the store was working, so the errors below come from losing
  // the keyring while the store is in use.
  keyring_->stop();
  const auto [status, secret] = readSecret(*store_, kService, "a");
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("No keyring"), std::string::npos) << status.message();
  EXPECT_FALSE(writeSecret(*store_, kService, "a", "x").ok());
  // The secret never shows in what is said about it.
  EXPECT_EQ(status.message().find("secret\""), std::string::npos);
}

}  // namespace
}  // namespace quillet::platform::testing
