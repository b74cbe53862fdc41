// Start-up: the first window's address, its frame and content, the launch steps after its
// first frame, the page after the kept session, and starts in the background or at login.
#include "app_fixture.h"

namespace quillet::apptest {
namespace {

TEST(InitialUrlTest, LastPageOnlyWhenStoredTodayOnTheServersOrigin) {
  const Url server = *Url::parse("https://app.quillet.com");
  const Url root = *Url::parse("https://app.quillet.com/");
  const auto now = local(12, 9, 30);
  struct Case {
    const char* name;
    std::optional<std::string> address;
    platform::Date at;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, now, root.text()},
      {"today, same origin", "https://app.quillet.com/notes/7?x=1#top", local(12, 0, 1),
       "https://app.quillet.com/notes/7?x=1#top"},
      {"23:59 yesterday", "https://app.quillet.com/notes/7", local(11, 23, 59), root.text()},
      {"another port", "https://app.quillet.com:8443/notes", now, root.text()},
      {"another host", "https://evil.example/notes", now, root.text()},
      {"another scheme", "http://app.quillet.com/notes", now, root.text()},
      {"no host", "mailto:someone@quillet.com", now, root.text()},
  };
  for (const auto& c : cases) {
    std::optional<LastPage> last;
    if (c.address) last = LastPage{*Url::parse(*c.address), c.at};
    EXPECT_EQ(initialUrl(last, server, now).text(), c.want) << c.name;
  }
}

TEST_F(AppFixture, LaunchConfiguresLogsThenOpensTheWindowOnTheInitialAddress) {
  ASSERT_TRUE(prefs.setLastPage(LastPage{*Url::parse(kApp + "/notes/3"), local(12, 8, 0)}).ok());
  launch();
  EXPECT_EQ(events, (std::vector<std::string>{"audio kit", "log Quillet 1.2.3 (45) starting; server " + kApp,
                                              "window primary " + kApp + "/notes/3", "launched"}));
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_TRUE(windows[0]->visible);
  EXPECT_EQ(app->lastKeyWindow(), app->primaryWindow());
  // A later activation (a second launch) opens no second window.
  windows[0]->visible = false;
  app->reopen();
  EXPECT_EQ(windows.size(), 1u);
  EXPECT_TRUE(windows[0]->visible);
}

TEST_F(AppFixture, TheFirstWindowShowsAtOnceItsLaunchStepsFollowItsFirstFrame) {
  make();
  app->willFinishLaunching();
  app->didFinishLaunching();
  loop.runUntilIdle();
  EXPECT_EQ(events, (std::vector<std::string>{"audio kit", "log Quillet 1.2.3 (45) starting; server " + kApp,
                                              "window primary " + kApp + "/"}));
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_TRUE(windows[0]->visible);
  EXPECT_TRUE(views[0]->loads.empty());
  windows[0]->drawFirstFrame();
  loop.runUntilIdle();
  EXPECT_EQ(events.back(), "launched");
  EXPECT_EQ(views[0]->loads, (std::vector<std::string>{kApp + "/"}));
}

// The page loads once, after both the kept session is back and the launch steps have run,
// in whichever order these two end; the window shows before either.
TEST_F(AppFixture, ThePageLoadsOnceTheSessionIsBackAndTheLaunchStepsRan) {
  for (const bool restoredFirst : {true, false}) {
    SCOPED_TRACE(restoredFirst ? "restored before the first frame" : "restored after the first frame");
    events.clear();
    windows.clear();
    views.clear();
    std::function<void()> restored;
    restoreSession = [&](std::function<void()> done) {
      events.push_back("restore");
      restored = std::move(done);
    };
    make();
    app->willFinishLaunching();
    app->didFinishLaunching();
    loop.runUntilIdle();
    EXPECT_EQ(events, (std::vector<std::string>{"audio kit", "log Quillet 1.2.3 (45) starting; server " + kApp,
                                                "restore", "window primary " + kApp + "/"}));
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_TRUE(windows[0]->visible);
    ASSERT_TRUE(restored);
    if (restoredFirst) {
      restored();
      loop.runUntilIdle();
      EXPECT_TRUE(views[0]->loads.empty());
      windows[0]->drawFirstFrame();
    } else {
      windows[0]->drawFirstFrame();
      loop.runUntilIdle();
      EXPECT_EQ(events.back(), "launched");
      EXPECT_TRUE(views[0]->loads.empty());
      restored();
    }
    loop.runUntilIdle();
    EXPECT_EQ(views[0]->loads, (std::vector<std::string>{kApp + "/"}));
    app.reset();
  }
}

// Where the toolkit makes the frame alone, the frame shows first and the window's content
// (its web view) is made after its first frame, before the launch steps; a start in the
// background makes the window whole, hidden.
TEST_F(AppFixture, TheFrameShowsFirstAndTheContentFollowsItsFirstFrame) {
  framesFirst = true;
  make();
  app->willFinishLaunching();
  app->didFinishLaunching();
  loop.runUntilIdle();
  EXPECT_EQ(events, (std::vector<std::string>{"audio kit", "log Quillet 1.2.3 (45) starting; server " + kApp, "frame"}));
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_TRUE(windows[0]->visible);
  EXPECT_TRUE(views.empty());
  EXPECT_EQ(app->primaryWindow(), nullptr);
  windows[0]->drawFirstFrame();
  loop.runUntilIdle();
  EXPECT_EQ(events, (std::vector<std::string>{"audio kit", "log Quillet 1.2.3 (45) starting; server " + kApp, "frame",
                                              "window primary " + kApp + "/ in its frame", "launched"}));
  ASSERT_NE(app->primaryWindow(), nullptr);
  EXPECT_EQ(&app->primaryWindow()->window(), windows[0]);
  EXPECT_EQ(app->lastKeyWindow(), app->primaryWindow());
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]->loads, (std::vector<std::string>{kApp + "/"}));

  events.clear();
  windows.clear();
  views.clear();
  launch(LaunchArguments{true});
  EXPECT_EQ(events.at(2), "window primary " + kApp + "/");
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_FALSE(windows[0]->visible);
}

TEST_F(AppFixture, ARestoreThatAnswersAfterTheControllerIsGoneDoesNothing) {
  std::function<void()> restored;
  restoreSession = [&](std::function<void()> done) { restored = std::move(done); };
  launch();
  app.reset();  // its window and page go with it
  restored();
  loop.runUntilIdle();
  EXPECT_EQ(windows.size(), 1u);
}

TEST_F(AppFixture, AQuitBeforeTheSessionIsBackLoadsNoPage) {
  std::function<void()> restored;
  restoreSession = [&](std::function<void()> done) { restored = std::move(done); };
  launch();
  app->requestQuit();
  EXPECT_EQ(terminations, 1);
  restored();
  loop.runUntilIdle();
  EXPECT_TRUE(views[0]->loads.empty());
}

TEST_F(AppFixture, BackgroundLaunchKeepsTheWindowHidden) {
  launch(LaunchArguments{true});
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_FALSE(windows[0]->visible);
  EXPECT_NE(std::find(events.begin(), events.end(), "log Starting in the background"), events.end());
  app->reopen();
  EXPECT_TRUE(windows[0]->visible);
}

TEST_F(AppFixture, ALaunchAtLoginStaysHiddenUnlessTheSettingSaysOtherwise) {
  atLogin = true;
  launch();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_FALSE(windows[0]->visible);
  EXPECT_NE(std::find(events.begin(), events.end(), "log Starting in the background (opened at login)"),
            events.end());
}

TEST_F(AppFixture, ALaunchAtLoginShowsTheWindowWhenStartHiddenIsOff) {
  ASSERT_TRUE(prefs.d().set(pref::startHiddenAtLogin, false).ok());
  atLogin = true;
  launch();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_TRUE(windows[0]->visible);
}

TEST_F(AppFixture, TheShowShortcutTogglesThePrimaryWindowOnceItExists) {
  make();
  app->toggleMainWindow(42);  // launch has not finished: no window yet
  EXPECT_TRUE(windows.empty());
  launch();
  ASSERT_EQ(windows.size(), 1u);
  app->toggleMainWindow(43);
  EXPECT_FALSE(windows[0]->visible);
  app->toggleMainWindow(44);
  EXPECT_TRUE(windows[0]->visible);
  EXPECT_EQ(app->lastKeyWindow(), app->primaryWindow());

  // A window that is visible but behind another application, or minimised, is not shown:
  // the shortcut brings it forward instead of sending it away.
  for (auto put_away : {+[](FakeWindow& w) { w.active = false; },
                        +[](FakeWindow& w) { w.minimized = true; }}) {
    put_away(*windows[0]);
    EXPECT_FALSE(app->isShown());
    app->toggleMainWindow(45);
    EXPECT_TRUE(windows[0]->visible);
    EXPECT_TRUE(app->isShown());
  }

  // Sent away and summoned with the pointer on another monitor, it comes back there.
  app->toggleMainWindow(46);
  ASSERT_FALSE(windows[0]->visible);
  windows[0]->windowFrame = platform::WindowFrame{platform::WindowFrame::Position{10, 20}, 1180, 820};
  windows[0]->pointerArea = platform::ScreenRect{1920, 0, 1920, 1050};
  app->toggleMainWindow(47);
  EXPECT_EQ(windows[0]->windowFrame,
            (platform::WindowFrame{platform::WindowFrame::Position{2290, 115}, 1180, 820}));
}

}  // namespace
}  // namespace quillet::apptest
