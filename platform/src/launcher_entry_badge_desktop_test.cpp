// The launcher badge on a private session bus: a second connection hears each Update.
#include "quillet/platform/launcher_entry_badge.h"
#include "quillet/platform/install_layout.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "testing/fake_tray.h"
#include "testing/shared_desktop.h"

namespace quillet::platform {
namespace {

// One Update as the listener received it. The optionals stay empty when a property is absent or
// has another type, so a test can tell "no count" from a count of 0.
struct Heard {
  std::string sender;
  std::string path;
  std::string appUri;
  std::optional<int64_t> count;
  std::optional<bool> countVisible;
  size_t keys = 0;
};

// Subscribes a separate connection to Update signals from any sender and path, and collects them
// in heard_ in order of arrival.
class LauncherEntryBadgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(testing::useSharedDesktop(&why)) << why;
    listener_ = testing::openSessionBusConnection(&why);
    ASSERT_NE(listener_, nullptr) << "no session bus: " << why;
    subscription_ = g_dbus_connection_signal_subscribe(
        listener_, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
           GVariant* params, gpointer data) {
          Heard h{sender ? sender : "", path};
          GVariant* props = nullptr;
          const gchar* uri = nullptr;
          // "&s" borrows the string from params, so uri is copied into h below; "@a{sv}" returns a
          // new reference, which has to be released with g_variant_unref.
          g_variant_get(params, "(&s@a{sv})", &uri, &props);
          h.appUri = uri;
          h.keys = g_variant_n_children(props);
          gint64 count = 0;
          gboolean visible = FALSE;
          if (g_variant_lookup(props, "count", "x", &count)) h.count = count;
          if (g_variant_lookup(props, "count-visible", "b", &visible)) h.countVisible = visible;
          g_variant_unref(props);
          static_cast<std::vector<Heard>*>(data)->push_back(h);
        },
        &heard_, nullptr);
  }
  void TearDown() override {
    // listener_ is still null when SetUp failed before opening it, and TearDown runs even then.
    if (listener_) {
      g_dbus_connection_signal_unsubscribe(listener_, subscription_);
      g_object_unref(listener_);
    }
  }

  // Runs the default main context until `n` signals were heard (or 10 s passed).
  bool waitFor(size_t n) {
    // Compares with >= so that surplus signals also end the wait; the tests then check the entries
    // themselves.
    return testing::spinUntil([&] { return heard_.size() >= n; });
  }

  GDBusConnection* listener_ = nullptr;
  guint subscription_ = 0;
  // The subscription holds this vector's address, so TearDown unsubscribes before the fixture goes
  // away.
  std::vector<Heard> heard_;
};

TEST_F(LauncherEntryBadgeTest, SendsCountsClearsAndMarksWithoutACount) {
  LauncherEntryBadge badge;
  badge.setBadge("3");
  // Waiting here makes sure the connection is up. Without it the calls below could replace the
  // stored "3" before it was ever sent.
  ASSERT_TRUE(waitFor(1));
  // The badge names the desktop entry that the build installs: the one entry in the resources.
  std::vector<std::string> entries;
  for (const auto& file : std::filesystem::directory_iterator(QUILLET_SOURCE_DIR "/Quillet/resources")) {
    if (file.path().extension() == ".desktop") entries.push_back(file.path().filename().string());
  }
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(heard_[0].appUri, "application://" + entries[0]);
  EXPECT_EQ(entries[0], kDesktopEntryName);
  EXPECT_EQ(heard_[0].path, LauncherEntryBadge::kObjectPath);
  EXPECT_EQ(heard_[0].count, 3);
  EXPECT_EQ(heard_[0].countVisible, true);

  badge.setBadge(std::nullopt);
  badge.setBadge("\xe2\x97\x8f");  // "●"
  badge.setBadge("12");
  ASSERT_TRUE(waitFor(4));
  EXPECT_EQ(heard_[1].countVisible, false);
  // Clearing sends count-visible alone, so the dictionary has exactly one key.
  EXPECT_EQ(heard_[1].keys, 1u);
  EXPECT_EQ(heard_[2].countVisible, true);
  EXPECT_EQ(heard_[2].count, std::nullopt);
  EXPECT_EQ(heard_[3].count, 12);
  // An equal sender on every signal shows that all four went out over the same bus connection.
  for (const Heard& h : heard_) EXPECT_EQ(h.sender, heard_[0].sender);
}

// The two calls come before the main context runs, so the connect callback finds only "2" stored.
TEST_F(LauncherEntryBadgeTest, OnlyTheLastBadgeBeforeTheConnectionIsSent) {
  {
    LauncherEntryBadge badge;
    badge.setBadge("1");
    badge.setBadge("2");
    ASSERT_TRUE(waitFor(1));
  }
  EXPECT_EQ(heard_[0].count, 2);
  // Nothing else arrives: push one more signal through a fresh badge as a marker.
  LauncherEntryBadge marker("application://marker.desktop");
  marker.setBadge(std::nullopt);
  // If "1" had also been sent, it would take one of the first two places, and the count or the URI
  // check would fail.
  ASSERT_TRUE(waitFor(2));
  EXPECT_EQ(heard_[1].appUri, "application://marker.desktop");
}

}  // namespace
}  // namespace quillet::platform
