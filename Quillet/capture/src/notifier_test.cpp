/*
 * Checks the notifier against a fake center that records posts and holds each probe until the test
 * answers it. Since nothing runs on its own, a test decides whether an answer comes before a post,
 * after a refusal or after the notifier is gone. Most tests call authorize() first, so that posts
 * land in center.posts at once, and then send clicks through the center to see which callback
 * receives them.
 */
#include "quillet/capture/notifier.h"

#include <gtest/gtest.h>

#include <set>

#include "testing/fake_notification_center.h"
#include "testing/temp_folder.h"

namespace quillet {
namespace {

using audiokit::MeetingApp;
using platform::Notification;
using platform::Status;
using testing::FakeCenter;

// The notifier comes after the center and preferences it refers to, so it is destroyed first.
struct NotifierTest : ::testing::Test {
  platform::testing::TempFolder folder{"quillet-notifier"};
  Preferences preferences{folder / "preferences.json"};
  FakeCenter center;
  Notifier notifier{center, preferences};
  std::vector<std::string> logs;
  std::vector<MeetingApp> captures;
  std::vector<std::optional<Route>> opens;

  void SetUp() override {
    notifier.log = [this](std::string_view line) { logs.emplace_back(line); };
    notifier.onCapture = [this](const MeetingApp& app) { captures.push_back(app); };
    notifier.onOpen = [this](const std::optional<Route>& route) { opens.push_back(route); };
  }
  // Asks and answers yes, after which posts reach the center without another probe.
  void authorize() {
    notifier.requestAuthorization({});
    center.answer(Status::success());
  }
};

TEST_F(NotifierTest, MeetingOffersNameTheApplication) {
  authorize();
  struct Case {
    MeetingApp app;
    std::string title;
  } cases[] = {
      {{"browser", "Arc", "company.thebrowser.Browser"}, "A meeting in Arc?"},
      {{"zoom", "Zoom", "us.zoom.xos"}, "Zoom is using the microphone"},
  };
  // The post happens inside meetingDetected(), so its record is already the last one when the call
  // returns.
  for (const Case& c : cases) {
    notifier.meetingDetected(c.app);
    const FakeCenter::Post& p = center.posts.back();
    EXPECT_EQ(p.key, "meeting." + c.app.bundleId);
    EXPECT_EQ(p.notification.summary, c.title);
    EXPECT_EQ(p.notification.body, "Click to capture it in Quillet: a live transcript in today's note.");
    ASSERT_EQ(p.notification.actions.size(), 1u);
    EXPECT_EQ(p.notification.actions[0].key, "default");
    EXPECT_FALSE(p.notification.sound);
  }
  // Both offers are stored by now; the bundle identifier in the key picks out Zoom's.
  center.click("meeting.us.zoom.xos");
  EXPECT_EQ(captures, std::vector<MeetingApp>{cases[1].app});
  EXPECT_TRUE(opens.empty());
}

TEST_F(NotifierTest, PageNotificationsAreCutByCharactersAndOnlyErrorsKeepTheSound) {
  authorize();
  std::string title, body;
  for (int i = 0; i < 200; ++i) title += "é";      // two bytes each
  for (int i = 0; i < 500; ++i) body += "👍🏽";     // one character of two code points
  notifier.notify("error", title, body, std::nullopt);
  notifier.notify("info", "Saved", "", std::nullopt);
  ASSERT_EQ(center.posts.size(), 2u);
  const Notification& error = center.posts[0].notification;
  // 120 characters of two bytes each are kept, 240 of the 400 bytes.
  EXPECT_EQ(error.summary.size(), 120u * 2);
  // Each repeat takes 8 bytes, so 400 characters are the first 3200 of 4000 bytes. A cut by code
  // points would keep only 200 of them.
  EXPECT_EQ(error.body, body.substr(0, body.size() / 500 * 400));
  EXPECT_TRUE(error.sound);
  EXPECT_FALSE(center.posts[1].notification.sound);
  ASSERT_EQ(error.actions.size(), 2u);
  EXPECT_EQ(error.actions[0].key, "default");
  EXPECT_EQ(error.actions[1].key, "open");
  EXPECT_EQ(error.actions[1].label, "Open");
  // Page notifications never replace each other.
  EXPECT_NE(center.posts[0].key, center.posts[1].key);
  EXPECT_EQ(center.posts[0].key.rfind("page.", 0), 0u);
  // The prefix "page." has 5 characters and the UUID 36.
  EXPECT_EQ(center.posts[0].key.size(), 5u + 36u);
}

TEST_F(NotifierTest, ClicksOpenTheWindowAtTheRouteTheyWerePostedWith) {
  authorize();
  Route day{"day", "2024-05-01", std::nullopt, std::nullopt};
  notifier.notify("info", "Reminder", "Stand-up", day);
  notifier.notify("info", "Plain", "", std::nullopt);
  notifier.updated("2.0.1");
  ASSERT_EQ(center.posts.size(), 3u);
  EXPECT_EQ(center.posts[2].key, "update.done");
  EXPECT_EQ(center.posts[2].notification.summary, "Quillet updated to 2.0.1");
  EXPECT_EQ(center.posts[2].notification.body, "The new version is running.");

  center.click(center.posts[0].key, "open");
  // A second click on the same key gives the same route again, because clicking does not use up
  // the stored data.
  center.click(center.posts[0].key, "default");
  center.click(center.posts[1].key);
  // No route is ever stored for the update notice, so it opens the window without one.
  center.click("update.done");
  center.click("meeting.unknown");  // an offer whose data is gone does nothing
  EXPECT_EQ(opens, (std::vector<std::optional<Route>>{day, day, std::nullopt, std::nullopt}));
  EXPECT_TRUE(captures.empty());
}

TEST_F(NotifierTest, ABurstKeepsTheClickDataOfTheLatestHundred) {
  authorize();
  for (int i = 0; i < 150; ++i) {
    notifier.notify("info", "n", "", Route{"tag", std::nullopt, "t" + std::to_string(i), std::nullopt});
  }
  // Of 150 posts the latest 100 keep their routes, indexes 50 to 149. Index 49 is thus the last
  // one forgotten and 50 the oldest one kept.
  center.click(center.posts[49].key);
  center.click(center.posts[50].key);
  center.click(center.posts[149].key);
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_EQ(opens[0], std::nullopt);  // forgotten: opens the window without a route
  EXPECT_EQ(opens[1]->tag, "t50");
  EXPECT_EQ(opens[2]->tag, "t149");
}

TEST_F(NotifierTest, PostsWaitForAServerThatAnswersAndAskAgainAfterARefusal) {
  const MeetingApp zoom{"zoom", "Zoom", "us.zoom.xos"};
  notifier.meetingDetected(zoom);
  EXPECT_EQ(center.probes.size(), 1u);
  EXPECT_TRUE(center.posts.empty());
  // A refusal drops the waiting post and is remembered as false, which differs from never having
  // asked.
  center.answer(Status::failed("The name is not activatable"));
  EXPECT_TRUE(center.posts.empty());
  EXPECT_EQ(notifier.authorized(), false);
  EXPECT_EQ(logs, std::vector<std::string>{"Notifications unavailable: The name is not activatable"});

  notifier.meetingDetected(zoom);  // asks again
  ASSERT_EQ(center.probes.size(), 1u);
  center.answer(Status::success());
  // One post, not two: the offer refused before is not shown late.
  EXPECT_EQ(center.posts.size(), 1u);
  notifier.updated("2.0");  // no more asking once the answer is yes
  EXPECT_TRUE(center.probes.empty());
  EXPECT_EQ(center.posts.size(), 2u);

  // Starts false and turns true only if the callback runs and reports denied.
  bool status = false;
  notifier.authorizationStatus([&](Notifier::Authorization a) { status = a == Notifier::Authorization::denied; });
  center.answer(Status::failed("gone"));
  EXPECT_TRUE(status);
  EXPECT_EQ(notifier.authorized(), true);  // the status question changes nothing
}

TEST_F(NotifierTest, NotificationsOffPostsNothingAndAsksNothingButClicksStillWork) {
  authorize();
  notifier.meetingDetected({"zoom", "Zoom", "us.zoom.xos"});
  // The preference is read at every post, so the change applies to the very next one.
  ASSERT_TRUE(preferences.d().set(pref::notifications, false).ok());
  notifier.meetingDetected({"teams", "Microsoft Teams", "com.microsoft.teams"});
  notifier.notify("info", "t", "b", std::nullopt);
  notifier.updated("3");
  // The one post is Zoom's, made before the switch.
  EXPECT_EQ(center.posts.size(), 1u);
  EXPECT_TRUE(center.probes.empty());
  // Clicks do not look at the preference, and Zoom's offer data was stored when it was shown.
  center.click("meeting.us.zoom.xos");
  EXPECT_EQ(captures.size(), 1u);
}

TEST(Notifier, AnAnswerThatComesAfterTheNotifierIsGoneDoesNothing) {
  platform::testing::TempFolder folder{"quillet-notifier"};
  Preferences preferences{folder / "preferences.json"};
  FakeCenter center;
  bool called = false;
  {
    // Two questions are left open when this scope ends: one from the offer, which also holds a
    // post, and one asked directly.
    Notifier notifier(center, preferences);
    notifier.meetingDetected({"zoom", "Zoom", "us.zoom.xos"});
    notifier.requestAuthorization([&](bool) { called = true; });
  }
  // The destructor has removed its click handler from the center, which lives on.
  EXPECT_FALSE(center.onAction);
  // The callback finds alive_ expired and returns before it sets authorized_, logs or calls done.
  center.answer(Status::success());
  EXPECT_FALSE(called);
  EXPECT_TRUE(center.posts.empty());
}

}  // namespace
}  // namespace quillet
