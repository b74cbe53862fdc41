// The Secret Service store without any session bus, and the fake that unit tests use.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>
#include <vector>

#include "quillet/platform/secret_store.h"
#include "quillet/platform/serial_queue.h"
#include "testing/fake_secret_store.h"
#include "testing/secret_calls.h"

namespace quillet::platform::testing {
namespace {

TEST(SecretServiceStoreTest, NoBusAnswersAnErrorAtOnceOnTheGivenExecutor) {
  // A bus address nobody listens on: what a session without a Secret Service gives.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillet-test-no-bus", 1);
  auto store = makeSecretServiceStore();
  const auto [status, secret] = readSecret(*store, "s", "a");
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("No keyring"), std::string::npos) << status.message();
  EXPECT_FALSE(writeSecret(*store, "s", "a", "x").ok());
  EXPECT_FALSE(removeSecret(*store, "s", "a").ok());

  // Calls from several threads at once: every answer comes, each on its executor.
  SerialQueue replies("quillet.test.replies");
  std::atomic<int> answered{0}, on_queue{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        store->read("s", "a", replies, [&](Status s, std::optional<std::string>) {
          on_queue += replies.isCurrent() && !s.ok();
          answered++;
        });
      }
    });
  }
  for (auto& c : callers) c.join();
  store.reset();  // finishes the calls already made
  ASSERT_TRUE(replies.sync([] {}));
  EXPECT_EQ(answered, 20);
  EXPECT_EQ(on_queue, 20);
}

TEST(FakeSecretStoreTest, KeepsItemsAndFailsWhileLocked) {
  FakeSecretStore store;
  ASSERT_TRUE(writeSecret(store, "s", "a", "v1", "Label").ok());
  EXPECT_EQ(readSecret(store, "s", "a").second, "v1");
  store.setLocked(true);
  EXPECT_FALSE(readSecret(store, "s", "a").first.ok());
  EXPECT_FALSE(writeSecret(store, "s", "a", "v2").ok());
  store.setLocked(false);
  EXPECT_EQ(store.items().at({"s", "a"}).label, "Label");
  EXPECT_EQ(store.items().at({"s", "a"}).secret, "v1");
  ASSERT_TRUE(removeSecret(store, "s", "a").ok());
  EXPECT_TRUE(store.items().empty());
  EXPECT_EQ(store.calls(), 5u);
}

}  // namespace
}  // namespace quillet::platform::testing
