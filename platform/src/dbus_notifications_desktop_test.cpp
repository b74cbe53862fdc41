#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quillet/platform/notifications.h"
#include "testing/desktop_session.h"
#include "testing/fake_notification_server.h"
#include "testing/main_context_spin.h"

namespace quillet::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeNotificationServer;

// One private bus for the whole file; a fresh notification server for each test.
class DbusNotificationsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session_ = new testing::DesktopSession; }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
    // Let GLib finish with the closed session-bus connection before another session starts:
    // its last events come from GLib's D-Bus thread shortly after the close.
    for (int i = 0; i < 50; ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  void SetUp() override {
    bus_ = session_->bus();
    ASSERT_NE(bus_, nullptr) << session_->error();
    ASSERT_TRUE(server_.start(bus_->address())) << server_.error();
    center_ = makeDbusNotifications("Quillet", bus_->address());
    center_->onAction = [this](const std::string& key, const std::string& action) {
      actions_.push_back(key + " " + action);
    };
  }

  // Runs this thread's main context until `done` holds, at most 5 s.
  static bool spin(const std::function<bool()>& done) { return testing::spinUntil(done, 5s); }
  bool received(size_t count) {
    return spin([&] { return server_.notifications().size() >= count; });
  }

  static Notification plain(std::string summary, std::string body = "body") {
    return Notification{std::move(summary), std::move(body), {{"default", ""}}, false};
  }

  static testing::DesktopSession* session_;
  testing::SessionBus* bus_ = nullptr;
  FakeNotificationServer server_;
  std::unique_ptr<Notifications> center_;
  std::vector<std::string> actions_;
};

testing::DesktopSession* DbusNotificationsTest::session_ = nullptr;

TEST_F(DbusNotificationsTest, PostsCarryActionsAndSoundAndReplaceByKey) {
  center_->post("meeting.us.zoom.xos", plain("Zoom is using the microphone"));
  center_->post("page.1", Notification{"Saved", "All good", {{"default", ""}, {"open", "Open"}}, true});
  center_->post("meeting.us.zoom.xos", plain("Zoom is using the microphone", "again"));
  ASSERT_TRUE(received(3));
  const auto got = server_.notifications();
  EXPECT_EQ(got[0].appName, "Quillet");
  EXPECT_EQ(got[0].summary, "Zoom is using the microphone");
  EXPECT_EQ(got[0].actions, (std::vector<std::string>{"default", ""}));
  EXPECT_EQ(got[0].hints.at("suppress-sound"), "true");
  EXPECT_EQ(got[0].replacesId, 0u);
  EXPECT_EQ(got[1].actions, (std::vector<std::string>{"default", "", "open", "Open"}));
  EXPECT_EQ(got[1].hints.count("suppress-sound"), 0u);  // the server's usual sound
  EXPECT_EQ(got[1].replacesId, 0u);
  EXPECT_EQ(got[2].replacesId, got[0].id);
  EXPECT_EQ(got[2].body, "again");
}

TEST_F(DbusNotificationsTest, PostsWaitingBehindTheOneUnderWayStayFewAndTheLatest) {
  center_->post("update.done", plain("1.1"));  // goes out at once
  center_->post("update.done", plain("1.2"));  // waits, and is replaced while waiting
  center_->post("update.done", plain("1.3"));
  ASSERT_TRUE(received(2));
  auto got = server_.notifications();
  EXPECT_EQ(got[1].summary, "1.3");
  EXPECT_EQ(got[1].replacesId, got[0].id);
  // The server answers in order: once a probe is answered, so is the last Notify, and no
  // post is under way.
  std::optional<Status> answer;
  center_->probe([&](Status s) { answer = s; });
  ASSERT_TRUE(spin([&] { return answer.has_value(); }));

  for (int i = 0; i < 100; ++i) center_->post("page." + std::to_string(i), plain("page " + std::to_string(i)));
  ASSERT_TRUE(received(2 + 1 + 32));
  got = server_.notifications();
  EXPECT_EQ(got.size(), 35u);
  EXPECT_EQ(got[2].summary, "page 0");   // under way at once
  EXPECT_EQ(got[3].summary, "page 68");  // the oldest waiting posts gave way
  EXPECT_EQ(got.back().summary, "page 99");
}

TEST_F(DbusNotificationsTest, ActionsComeBackByKeyAndClosingDoesNothing) {
  center_->post("meeting.us.zoom.xos", plain("one"));
  center_->post("page.2", plain("two"));
  ASSERT_TRUE(received(2));
  const auto got = server_.notifications();
  server_.invokeAction(got[1].id, "open");
  server_.invokeAction(got[0].id, "default");
  ASSERT_TRUE(spin([&] { return actions_.size() == 2; }));
  EXPECT_EQ(actions_, (std::vector<std::string>{"page.2 open", "meeting.us.zoom.xos default"}));

  // Closed: forgotten, so a later signal with its id is not ours.
  server_.closeNotification(got[1].id, 2);
  server_.invokeAction(got[1].id, "default");
  server_.invokeAction(got[0].id, "default");
  ASSERT_TRUE(spin([&] { return actions_.size() == 3; }));
  EXPECT_EQ(actions_.back(), "meeting.us.zoom.xos default");
}

TEST_F(DbusNotificationsTest, SignalsFromAnotherPeerAreIgnored) {
  center_->post("page.3", plain("three"));
  ASSERT_TRUE(received(1));
  const uint32_t id = server_.notifications()[0].id;

  GError* error = nullptr;
  GDBusConnection* other = g_dbus_connection_new_for_address_sync(
      bus_->address().c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(other, nullptr) << error->message;
  ASSERT_TRUE(g_dbus_connection_emit_signal(other, nullptr, FakeNotificationServer::kPath,
                                            "org.freedesktop.Notifications", "ActionInvoked",
                                            g_variant_new("(us)", id, "default"), nullptr));
  g_dbus_connection_flush_sync(other, nullptr, nullptr);
  server_.invokeAction(id, "open");  // the real one comes after
  ASSERT_TRUE(spin([&] { return !actions_.empty(); }));
  EXPECT_EQ(actions_, std::vector<std::string>{"page.3 open"});
  g_object_unref(other);
}

TEST_F(DbusNotificationsTest, TextIsRepairedAndEscapedWhereTheServerReadsMarkup) {
  center_->post("a", plain("bad \xff summary", "<b>bold</b> & \xc3"));
  ASSERT_TRUE(received(1));
  server_.setCapabilities({"actions", "body", "body-markup"});
  center_->post("b", plain("fine", "<b>bold</b> & \xc3"));
  ASSERT_TRUE(received(2));
  const auto got = server_.notifications();
  EXPECT_EQ(got[0].summary, "bad \uFFFD summary");
  EXPECT_EQ(got[0].body, "<b>bold</b> & \uFFFD");
  EXPECT_EQ(got[1].body, "&lt;b&gt;bold&lt;/b&gt; &amp; \uFFFD");
}

TEST_F(DbusNotificationsTest, ProbeAnswersWhetherAServerIsThere) {
  std::optional<Status> answer;
  center_->probe([&](Status s) { answer = s; });
  ASSERT_TRUE(spin([&] { return answer.has_value(); }));
  EXPECT_TRUE(answer->ok());
  EXPECT_EQ(server_.serverInformationRequests(), 1u);

  server_.stop();
  answer.reset();
  center_->probe([&](Status s) { answer = s; });
  ASSERT_TRUE(spin([&] { return answer.has_value(); }));
  EXPECT_FALSE(answer->ok());
  EXPECT_NE(answer->message().find("org.freedesktop.Notifications"), std::string::npos) << answer->message();

  // Posts without a server are dropped, and those behind them still go out once it is back.
  center_->post("lost", plain("lost"));
  std::optional<Status> after;
  center_->probe([&](Status s) { after = s; });
  ASSERT_TRUE(spin([&] { return after.has_value(); }));
  ASSERT_TRUE(server_.start(bus_->address())) << server_.error();
  center_->post("kept", plain("kept"));
  ASSERT_TRUE(received(1));
  EXPECT_EQ(server_.notifications()[0].summary, "kept");
}

TEST_F(DbusNotificationsTest, AnswersAfterTheBackendIsGoneAreDropped) {
  bool called = false;
  center_->probe([&](Status) { called = true; });
  center_->post("x", plain("x"));
  center_.reset();
  // A later backend's answer comes after whatever the first one had under way.
  auto later = makeDbusNotifications("Quillet", bus_->address());
  std::optional<Status> answer;
  later->probe([&](Status s) { answer = s; });
  ASSERT_TRUE(spin([&] { return answer.has_value(); }));
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace quillet::platform
