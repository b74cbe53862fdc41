// The tray item, the recording pill, meeting detection with its notifications and the
// show-and-hide animation, wired to a real application controller whose windows, tray,
// notification server, pill view and desktop are doubles, on a manual loop.
#include "quillet/application/desktop_services.h"

#include <gtest/gtest.h>

#include "quillet/application/app_controller.h"
#include "testing/fake_notification_center.h"
#include "testing/fake_pill_view.h"
#include "testing/fake_status_item.h"
#include "testing/fake_summon.h"
#include "testing/fake_web_windows.h"
#include "testing/temp_folder.h"

namespace quillet {
namespace {

using namespace platform::testing;
using namespace std::chrono_literals;

struct DesktopServicesTest : ::testing::Test, testing::FakeWebWindows {
  TempFolder folder{"quillet-desktop-services"};
  Preferences prefs{folder.path() / "preferences.json"};
  std::vector<std::shared_ptr<FakeStatusItemState>> trays;
  FakeDockBadge badge;
  testing::FakeCenter notifications;
  testing::FakePillView pill;
  testing::FakeHost summonHost;
  std::shared_ptr<testing::FakeWindow> summonView = std::make_shared<testing::FakeWindow>();
  std::vector<std::string> microphoneUsers;
  std::vector<std::string> logs;
  int terminations = 0;
  std::unique_ptr<DesktopServices> services;
  std::unique_ptr<AppController> app;

  // Launches the application as the composition does: the services first, then the
  // controller with their dispatch parts and animation, then the launch step.
  void launch() {
    DesktopParts parts{loop,
                       prefs,
                       [this] {
                         trays.push_back(std::make_shared<FakeStatusItemState>());
                         return std::make_unique<FakeStatusItem>(trays.back());
                       },
                       badge,
                       notifications,
                       pill,
                       summonHost,
                       [this](MainWindowController&) { return summonView; },
                       loop,
                       [this] { return microphoneUsers; }};
    parts.log = [this](std::string_view line) { logs.emplace_back(line); };
    services = std::make_unique<DesktopServices>(std::move(parts));

    AppConfig config{*Url::parse(origin), OriginRules(OriginRules::production(), false), folder.path(),
                     folder.path() / "web", folder.path() / "cache", "1.2.3", "45"};
    AppServices s{loop, prefs, alerts};
    s.log = [this](std::string_view line) { logs.emplace_back(line); };
    s.makeWindow = [this](const Url& url, bool primary, std::unique_ptr<platform::Window> frame) {
      return makeWebWindow(url, primary, std::move(frame));
    };
    s.terminate = [this] { ++terminations; };
    s.onLaunched = [this] { services->launched(); };
    services->addDispatchParts(s.dispatchParts);
    s.summoner = &services->summoner();
    app = std::make_unique<AppController>(config, LaunchArguments{}, std::move(s));
    services->attach(app.get());
    app->willFinishLaunching();
    app->didFinishLaunching();
    windows[0]->drawFirstFrame();
    loop.runUntilIdle();
    // The page connects.
    views[0]->postText(origin, R"({"v":1,"type":"hello","payload":{"bridge":1}})");
    loop.runUntilIdle();
  }
  void TearDown() override {
    if (services) services->attach(nullptr);
    app.reset();
  }

  void pageEvent(const std::string& type, const std::string& payload, size_t view = 0) {
    views[view]->postText(origin, R"({"v":1,"type":")" + type + R"(","payload":)" + payload + "}");
    loop.runUntilIdle();
  }
  // The messages sent to a page, as the JSON texts of their envelopes.
  std::vector<std::string> sentToPage(size_t view = 0) {
    std::vector<std::string> out;
    for (const auto& call : views[view]->scriptCalls()) {
      std::string m = call.argument("m");
      if (!m.empty() && m.find("\"appearance\"") == std::string::npos) out.push_back(m);
    }
    return out;
  }
  bool pageGot(const std::string& text, size_t view = 0) {
    for (const auto& m : sentToPage(view)) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }
  FakeStatusItemState& tray() { return *trays.back(); }
};

TEST_F(DesktopServicesTest, RecordingReportsDriveThePillTheTrayAndTheBadge) {
  ASSERT_TRUE(prefs.d().set(pref::dockBadge, true).ok());
  launch();
  ASSERT_EQ(trays.size(), 1u);
  EXPECT_EQ(tray().title, "Quillet");
  pageEvent("badge", R"({"count":3})");
  EXPECT_EQ(badge.shown.back(), "3");

  pageEvent("recording", R"({"state":"recording","elapsed":7,"lastLine":"Hello"})");
  EXPECT_TRUE(pill.shown);
  ASSERT_TRUE(pill.look);
  EXPECT_EQ(pill.look->line, "Hello");
  EXPECT_EQ(tray().title, "Quillet: capturing a meeting");
  EXPECT_TRUE(services->status().showsCapturing());
  EXPECT_EQ(tray().titles().at(3), "Stop Capture");
  EXPECT_EQ(badge.shown.back(), "\u25cf");
  EXPECT_EQ(windows[0]->subtitle, "Capturing meeting");

  // The tray's "Stop Capture" and the pill's buttons become page commands.
  ASSERT_TRUE(tray().choose("Stop Capture"));
  pill.handlers.pause();
  loop.runUntilIdle();
  EXPECT_TRUE(pageGot(R"("id":"meeting.stop")"));
  EXPECT_TRUE(pageGot(R"("id":"meeting.pause")"));

  pageEvent("recording", R"({"state":"idle"})");
  EXPECT_FALSE(pill.shown);
  EXPECT_EQ(tray().title, "Quillet");
  EXPECT_FALSE(services->status().showsCapturing());
  EXPECT_EQ(badge.shown.back(), "3");
}

TEST_F(DesktopServicesTest, AMeetingIsOfferedAndItsEndReachesTheCapturingPage) {
  launch();
  microphoneUsers = {"us.zoom.xos"};
  loop.advance(10s);  // seen, then announced once the debounce has passed
  notifications.answer(platform::Status::success());
  ASSERT_EQ(notifications.posts.size(), 1u);
  EXPECT_EQ(notifications.posts[0].notification.summary, "Zoom is using the microphone");

  windows[0]->visible = false;
  notifications.click(notifications.posts[0].key);
  EXPECT_TRUE(windows[0]->visible);  // brought forward
  EXPECT_TRUE(pageGot(R"({"payload":{"app":"zoom","bundleId":"us.zoom.xos"},"type":"meetingDetected")"));

  // The page captures; the meeting application lets go of the microphone after a call of
  // more than 10 s, and 15 s later the call has ended.
  pageEvent("recording", R"({"state":"recording"})");
  loop.advance(12s);
  microphoneUsers.clear();
  loop.advance(20s);
  EXPECT_TRUE(pageGot(R"({"payload":{"app":"zoom","id":"us.zoom.xos","name":"Zoom"},"type":"callEnded")"));
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Call ended: Zoom"), logs.end());

  // Detection off: the detector stops.
  ASSERT_TRUE(prefs.d().set(pref::meetingDetection, false).ok());
  services->status().updateMeetingDetection();
  EXPECT_FALSE(services->detector().running());
  pageEvent("recording", R"({"state":"idle"})");
  EXPECT_FALSE(services->callEnds().running());
}

TEST_F(DesktopServicesTest, ShowAndHideAnimateAndIgnoreTogglesMeanwhile) {
  launch();
  ASSERT_TRUE(windows[0]->visible);
  int homes = 0;
  services->summon().onHome = [&] { ++homes; };

  ASSERT_TRUE(tray().choose("Show Quillet"));
  EXPECT_TRUE(services->summon().isAnimating());
  EXPECT_EQ(summonHost.counts.made, 1);
  EXPECT_FALSE(windows[0]->visible);  // the overlay shows its picture instead
  app->toggleMainWindow(7);          // ignored while the fish swims
  loop.advance(3s);
  EXPECT_FALSE(services->summon().isAnimating());
  EXPECT_FALSE(windows[0]->visible);
  EXPECT_EQ(homes, 0);  // the tray item has no place on the screen: no home, no hop

  app->toggleMainWindow(8);
  EXPECT_TRUE(windows[0]->visible);
  loop.advance(3s);
  EXPECT_EQ(summonView->alpha, 1);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "Show Quillet: back to the background (origami)"), 1);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "Show Quillet: summoned (origami)"), 1);

  // Without a compositor the window goes and comes at once, whatever the style.
  summonHost.composited = false;
  EXPECT_FALSE(app->windowControllerShouldClose(*app->primaryWindow()));
  EXPECT_FALSE(windows[0]->visible);
  EXPECT_FALSE(services->summon().isAnimating());
  pill.handlers.mascot();  // the pill's "Show Quillet"
  EXPECT_TRUE(windows[0]->visible);
  EXPECT_EQ(summonHost.counts.made, 2);

  ASSERT_TRUE(prefs.d().set(pref::windowAnimation, std::string("none")).ok());
  app->toggleMainWindow(9);
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Show Quillet: back to the background (none)"), logs.end());
}

TEST_F(DesktopServicesTest, TheTrayQuitsThroughTheApplicationAndTheServicesOutliveNoController) {
  launch();
  ASSERT_TRUE(tray().choose("Quit Quillet"));
  loop.advance(4s);  // the page does not answer "willQuit"
  EXPECT_EQ(terminations, 1);

  // Once the controller is gone the tray, the pill and the notifications do nothing.
  services->attach(nullptr);
  app.reset();
  EXPECT_TRUE(tray().choose("Show Quillet"));
  EXPECT_TRUE(tray().choose("Today"));
  pill.handlers.open();
  services->status().sendCallEnded(audiokit::MeetingApp("zoom", "Zoom", "us.zoom.xos"));
}

}  // namespace
}  // namespace quillet
