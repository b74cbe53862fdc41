// The notifier over the real D-Bus backend and the harness's fake notification server.
#include <gtest/gtest.h>

#include <chrono>

#include "quillet/capture/notifier.h"
#include "quillet/platform/glib_main_loop.h"
#include "testing/desktop_session.h"
#include "testing/fake_notification_server.h"
#include "testing/temp_folder.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;
using audiokit::MeetingApp;
using platform::testing::FakeNotificationServer;

// One desktop session serves the whole suite, while each test gets its own loop, fake server,
// center and notifier.
class NotifierDesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session_ = new platform::testing::DesktopSession; }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
    // Let GLib finish with the closed session-bus connection before another session starts.
    platform::GlibMainLoop loop;
    // Quit is posted before run() starts, so the loop handles what is pending and returns instead
    // of waiting forever.
    loop.post([&] { loop.quit(); });
    loop.run();
  }

  void SetUp() override {
    bus_ = session_->bus();
    ASSERT_NE(bus_, nullptr) << session_->error();
    // Connects to the session's own bus by address, the same one the fake server joins.
    center_ = platform::makeDbusNotifications("Quillet", bus_->address());
    notifier_ = std::make_unique<Notifier>(*center_, preferences_);
    notifier_->log = [this](std::string_view line) { logs_.emplace_back(line); };
    notifier_->onCapture = [this](const MeetingApp& app) { captures_.push_back(app); };
    notifier_->onOpen = [this](const std::optional<Route>& route) { opens_.push_back(route); };
  }

  // Runs the main loop until `done` holds, at most 5 s.
  template <class F>
  bool spin(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool ok = done();
    if (ok) return true;
    // The condition is checked from a timer because D-Bus replies are handled only while loop_
    // runs. On a timeout ok is still false, and that is what the caller gets.
    auto check = loop_.repeat(2ms, 0ms, [&] {
      ok = done();
      if (ok || std::chrono::steady_clock::now() > deadline) loop_.quit();
    });
    loop_.run();
    // The callback refers to locals of this call, so it must not fire after the return.
    check.cancel();
    return ok;
  }

  static platform::testing::DesktopSession* session_;
  platform::testing::SessionBus* bus_ = nullptr;
  platform::GlibMainLoop loop_;
  platform::testing::TempFolder folder_{"quillet-notifier"};
  Preferences preferences_{folder_ / "preferences.json"};
  FakeNotificationServer server_;
  std::unique_ptr<platform::Notifications> center_;
  // Declared after center_ and preferences_ and therefore destroyed before them; its destructor
  // still writes to the center.
  std::unique_ptr<Notifier> notifier_;
  std::vector<std::string> logs_;
  std::vector<MeetingApp> captures_;
  std::vector<std::optional<Route>> opens_;
};

platform::testing::DesktopSession* NotifierDesktopTest::session_ = nullptr;

TEST_F(NotifierDesktopTest, OffersAndPageNotificationsReachTheServerAndTheirClicksComeBack) {
  ASSERT_TRUE(server_.start(bus_->address())) << server_.error();
  const MeetingApp arc{"browser", "Arc", "company.thebrowser.Browser"};
  notifier_->meetingDetected(arc);
  // Waiting here settles the authorization, so the next two posts skip the probe and arrive in the
  // order they were made.
  ASSERT_TRUE(spin([&] { return server_.notifications().size() == 1; }));
  const Route route{"day", "2024-05-01", std::nullopt, std::nullopt};
  // 500 characters go in and the server should see the first 400.
  notifier_->notify("info", "Reminder", std::string(500, 'x'), route);
  notifier_->meetingDetected(arc);  // replaces the first offer
  // The fake server lists the replacement as an entry of its own: two offers and one page
  // notification make three.
  ASSERT_TRUE(spin([&] { return server_.notifications().size() == 3; }));
  const auto got = server_.notifications();
  EXPECT_EQ(got[0].summary, "A meeting in Arc?");
  EXPECT_EQ(got[0].actions, (std::vector<std::string>{"default", ""}));
  EXPECT_EQ(got[0].hints.at("suppress-sound"), "true");
  EXPECT_EQ(got[1].body, std::string(400, 'x'));
  EXPECT_EQ(got[1].actions, (std::vector<std::string>{"default", "", "open", "Open"}));
  EXPECT_EQ(got[2].replacesId, got[0].id);
  EXPECT_EQ(server_.serverInformationRequests(), 1u);  // asked once: the answer was yes

  server_.invokeAction(got[1].id, "open");
  server_.invokeAction(got[2].id, "default");
  // Closing must not count as a click, so opens_ should hold just the one route from the "open"
  // action.
  server_.closeNotification(got[1].id, 2);
  ASSERT_TRUE(spin([&] { return !opens_.empty() && !captures_.empty(); }));
  EXPECT_EQ(opens_, std::vector<std::optional<Route>>{route});
  EXPECT_EQ(captures_, std::vector<MeetingApp>{arc});
}

TEST_F(NotifierDesktopTest, WithoutAServerNothingIsPostedAndTheNextPostAsksAgain) {
  notifier_->updated("2.0");
  // The log line is the sign that the probe has failed; no server has been started yet.
  ASSERT_TRUE(spin([&] { return logs_.size() == 1; }));
  EXPECT_EQ(logs_[0].rfind("Notifications unavailable: ", 0), 0u) << logs_[0];
  EXPECT_EQ(notifier_->authorized(), false);

  ASSERT_TRUE(server_.start(bus_->address())) << server_.error();
  notifier_->updated("2.0");
  // Exactly one arrives: the update refused earlier was dropped, not queued for later.
  ASSERT_TRUE(spin([&] { return server_.notifications().size() == 1; }));
  EXPECT_EQ(server_.notifications()[0].summary, "Quillet updated to 2.0");
  EXPECT_EQ(notifier_->authorized(), true);
}

}  // namespace
}  // namespace quillet
