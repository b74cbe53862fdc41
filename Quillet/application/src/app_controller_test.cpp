/*
 * Tests the application controller against a fixture whose windows, web views, alerts, menus and
 * clock can be read and driven by hand. Most tests call launch(), then hello() when the page has
 * to be connected, act on the controller, and compare what the fixture recorded. Windows and views
 * are indexed in the order they open, with 0 as the primary window. Time passes through
 * loop.advance(), so delays are checked to the millisecond, and queued work needs
 * loop.runUntilIdle(). An answered alert leaves alerts.shown, which lets a test expect exactly one
 * alert after each question.
 */
#include "app_fixture.h"

namespace quillet::apptest {
namespace {

TEST_F(AppFixture, CommittedPagesAreStoredAsTheLastPage) {
  launch();
  app->primaryWindow()->content().onUrlChange(*Url::parse(kApp + "/today"));
  // Has to be an ASSERT, because the next line dereferences the stored page.
  ASSERT_TRUE(prefs.lastPage());
  EXPECT_EQ(prefs.lastPage()->address.text(), kApp + "/today");
}

TEST_F(AppFixture, ClosingThePrimaryWindowHidesItAndKeepsRunning) {
  launch();
  // False refuses the close: the primary window is hidden instead, so there is still a window to
  // bring back. An extra window gets true for the same call.
  EXPECT_FALSE(app->windowControllerShouldClose(*app->primaryWindow()));
  EXPECT_FALSE(windows[0]->visible);
  EXPECT_EQ(terminations, 0);
}

TEST_F(AppFixture, QuitWithoutAPageEndsAtOnce) {
  launch();
  app->requestQuit();
  EXPECT_EQ(terminations, 1);
  // Looks at the last two events, so stopping the capture must come immediately before
  // terminating, with nothing in between.
  EXPECT_EQ(events.end()[-2], "stop capture");
  EXPECT_EQ(events.back(), "terminate");
  app->requestQuit();  // nothing runs twice
  app->quitConfirmed();
  EXPECT_EQ(terminations, 1);
}

TEST_F(AppFixture, QuitAsksThePageOnceAndEndsAfterThreeSecondsWithoutAnAnswer) {
  launch();
  // With a connected page, quitting becomes a two-step affair: the page is told first and the
  // application waits for it. Without this call requestQuit() would terminate at once, as in the
  // test above.
  hello();
  app->requestQuit();
  EXPECT_EQ(willQuitRequests(), 1u);
  // The two advances pin the limit from both sides: still running at 2999 ms, ended at 3000 ms.
  loop.advance(2999ms);
  EXPECT_EQ(terminations, 0);
  loop.advance(1ms);
  EXPECT_EQ(terminations, 1);
  // Runs well past the limit to show that no timer left over from the quit terminates a second
  // time.
  loop.advance(10s);
  EXPECT_EQ(terminations, 1);
}

TEST_F(AppFixture, ASecondQuitWhileThePageIsBeingToldEndsAtOnce) {
  launch();
  hello();
  app->requestQuit();
  // terminating() turns true as soon as the page is told, before the application has ended, so it
  // can't be read as "has terminated".
  EXPECT_TRUE(app->terminating());
  EXPECT_EQ(terminations, 0);
  app->requestQuit();
  EXPECT_EQ(terminations, 1);
  EXPECT_EQ(willQuitRequests(), 1u);
  loop.advance(5s);  // the page's late time-out changes nothing
  EXPECT_EQ(terminations, 1);
}

TEST_F(AppFixture, QuitDuringACaptureAsksOnceAndReturnKeepsTheCapture) {
  launch();
  hello();
  report("recording");
  ASSERT_TRUE(app->recording().isRunning());
  app->requestQuit();
  app->requestQuit();  // a second quit during the question: still one alert
  ASSERT_EQ(alerts.shown.size(), 1u);
  // A reference into alerts.shown, valid until the alert is answered. The press below reads the
  // button index from it before the call, and nothing may use it after that.
  const auto& alert = alerts.shown.front().alert;
  EXPECT_EQ(alert.message, "A meeting is being captured");
  EXPECT_EQ(alert.informative, "Quitting stops the capture. The transcript so far is saved.");
  ASSERT_EQ(alert.buttons.size(), 2u);
  EXPECT_EQ(alert.buttons[0].title, "Quit");
  EXPECT_TRUE(alert.buttons[0].destructive);
  // Return picks index 1, the button that isn't "Quit", so a stray key press can't end a capture.
  EXPECT_EQ(alert.returnButton, std::optional<size_t>(1));
  EXPECT_EQ(alerts.shown.front().parent, windows[0]->nativeHandle());
  alerts.press(*alert.returnButton);
  EXPECT_FALSE(app->terminating());
  EXPECT_TRUE(app->recording().isRunning());
  // The page hears nothing until the question is settled, so a cancelled quit has nothing to take
  // back from it.
  EXPECT_EQ(willQuitRequests(), 0u);
  loop.advance(10s);
  EXPECT_EQ(terminations, 0);

  app->requestQuit();  // asks again; "Quit" goes ahead through the page
  ASSERT_EQ(alerts.shown.size(), 1u);
  alerts.press(0);
  EXPECT_EQ(willQuitRequests(), 1u);
  // The page gives no answer here, so it is the three-second limit that ends the application.
  loop.advance(3s);
  EXPECT_EQ(terminations, 1);
}

TEST_F(AppFixture, SignalsTakeTheConfirmedQuitWithoutAsking) {
  launch();
  hello();
  report("recording");
  // Skips the capture question even though a recording is running, but still tells the connected
  // page before ending.
  app->quitConfirmed();
  EXPECT_TRUE(alerts.shown.empty());
  EXPECT_EQ(willQuitRequests(), 1u);
  app->quitConfirmed();  // a second signal ends at once
  EXPECT_EQ(terminations, 1);
}

// The capture question is still up when a signal confirms the quit: whichever button is
// pressed then, the page hears "willQuit" once and the application ends.
struct QuitQuestionFixture : AppFixture, ::testing::WithParamInterface<size_t> {};

// Runs once per button. Button 1 normally cancels the quit, so with that parameter the test shows
// that an answer to an outdated question can't undo a quit already confirmed; with button 0 it
// shows that "Quit" doesn't start a second one.
TEST_P(QuitQuestionFixture, AQuitConfirmedWhileTheCaptureQuestionIsUpIsNeitherTakenBackNorToldTwice) {
  launch();
  hello();
  report("recording");
  app->requestQuit();
  ASSERT_EQ(alerts.shown.size(), 1u);
  app->quitConfirmed();
  // The page is told at the confirmation, without waiting for the alert to be answered.
  EXPECT_EQ(willQuitRequests(), 1u);
  alerts.press(GetParam());
  EXPECT_TRUE(app->terminating());
  EXPECT_EQ(willQuitRequests(), 1u);
  loop.advance(3s);
  EXPECT_EQ(terminations, 1);
}

// The values are indexes into the alert's buttons. The question has two, so 0 and 1 cover every
// possible answer.
INSTANTIATE_TEST_SUITE_P(QuitOrCancel, QuitQuestionFixture, ::testing::Values(size_t{0}, size_t{1}));

TEST_F(AppFixture, ReopenWithAWindowVisibleLeavesTheHiddenPrimaryWindowHidden) {
  launch();
  app->newWindow();
  ASSERT_EQ(windows.size(), 2u);
  // Makes the primary window the key one again after newWindow(). The toggle hides the window when
  // it is in front and summons it when it isn't, so without this the next line would test the
  // wrong branch.
  app->windowControllerDidBecomeKey(*app->primaryWindow());
  app->toggleMainWindow(7);  // the show shortcut sends the primary window away
  ASSERT_FALSE(windows[0]->visible);
  // Cleared by hand so that the active state checked after reopen() can only have come from
  // reopen().
  windows[1]->active = false;
  app->reopen();
  EXPECT_FALSE(windows[0]->visible);
  EXPECT_TRUE(windows[1]->isActive());  // the visible window comes forward
  windows[1]->hide();
  app->reopen();  // nothing visible: the primary window comes back
  EXPECT_TRUE(windows[0]->visible);
}

TEST_F(AppFixture, SummoningAWindowBehindOtherApplicationsFliesItInOnThePointersScreen) {
  RecordingSummoner recorder;
  summoner = &recorder;
  launch();
  // Visible but not active is what makes the toggle summon the window rather than hide it.
  windows[0]->active = false;  // another application is in front
  windows[0]->windowFrame = platform::WindowFrame{platform::WindowFrame::Position{10, 20}, 1180, 820};
  windows[0]->pointerArea = platform::ScreenRect{1920, 0, 1920, 1050};
  app->toggleMainWindow(3);
  // The order matters: the look is kept before the window is summoned.
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"keep look", "summon"}));
  EXPECT_TRUE(app->isShown());
  // The window keeps its size and is centred in the pointer's screen area. Across: 1920 + (1920 -
  // 1180) / 2 = 2290. Down: 0 + (1050 - 820) / 2 = 115. The old position of 10, 20 plays no part.
  EXPECT_EQ(windows[0]->windowFrame,
            (platform::WindowFrame{platform::WindowFrame::Position{2290, 115}, 1180, 820}));

  // Minimised, or behind another window of this application: it only comes forward.
  recorder.calls.clear();
  windows[0]->minimized = true;
  app->summonMainWindow();
  // Puts another window of the same application in front, the second case in which no summoning
  // effect is wanted.
  app->newWindow();
  windows[0]->active = false;
  app->summonMainWindow();
  // Covers both summons above, as the list was last cleared before the first of them.
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_TRUE(app->isShown());
}

TEST_F(AppFixture, AccountSettingsAndHelpSummonAHiddenPrimaryWindow) {
  RecordingSummoner recorder;
  summoner = &recorder;
  launch();
  hello();
  // With "help.open" offered, the help action goes to the page as a command. Otherwise it would
  // open an address in the browser and have no reason to show the window.
  post(R"({"v":1,"type":"commands","payload":{"items":[{"id":"help.open","title":"Help"}]}})");
  for (const char* action : {"showAccountSettings", "openHelp"}) {
    app->toggleMainWindow(1);
    ASSERT_FALSE(windows[0]->visible);
    // Drops whatever hiding the window recorded, so the comparison below sees the menu action
    // alone.
    recorder.calls.clear();
    app->runMenuAction(action);
    // A hidden window is summoned without the "keep look" step that a visible one behind other
    // applications gets.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"summon"})) << action;
    EXPECT_TRUE(windows[0]->visible) << action;
  }
  // Counted over both rounds of the loop: the settings action sends the one "navigate" and the
  // help action the one "command".
  EXPECT_EQ(received("navigate").size(), 1u);
  EXPECT_NE(received("navigate")[0].find("settings"), std::string::npos);
  ASSERT_EQ(received("command").size(), 1u);
  EXPECT_NE(received("command")[0].find("help.open"), std::string::npos);
  // Already visible: they only bring it forward.
  recorder.calls.clear();
  windows[0]->active = false;
  app->runMenuAction("showAccountSettings");
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_TRUE(windows[0]->isActive());
}

TEST_F(AppFixture, AnAddressThatNoApplicationOpensIsToldInAnAlert) {
  launch();
  app->runMenuAction("openHelp");
  app->runMenuAction("openAIHelp");
  app->runMenuAction("contactQuillet");
  // Failures are reported later through opener.fail(), addressed by position in this list, so the
  // three requests must stay in this order.
  ASSERT_EQ(opener.opened.size(), 3u);
  EXPECT_TRUE(alerts.shown.empty());  // opening is not failing
  const std::string reasons[] = {"Failed to find default application for content type \u2018x-scheme-handler/https\u2019",
                                 "No application is registered as handling this file.", ""};
  // What the alert makes of each reason. The text continues with ". Choose a default", so a final
  // full stop is dropped to avoid two in a row, and an empty reason is replaced by a general
  // sentence.
  const std::string told[] = {reasons[0], "No application is registered as handling this file",
                              "No application opened it"};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(opener.fail(i, reasons[i]));
    ASSERT_EQ(alerts.shown.size(), 1u) << opener.opened[i];
    const platform::Alert& alert = alerts.shown.front().alert;
    EXPECT_EQ(alert.message, "Quillet couldn't open the address");
    EXPECT_EQ(alert.informative, opener.opened[i] + "\n\n" + told[i] +
                                     ". Choose a default web browser and mail program in the desktop's settings, "
                                     "then try again.");
    // Dismisses the alert so that the next round again finds exactly one, at the front.
    EXPECT_TRUE(alerts.press(0));
  }
  // A failure that arrives after the application is gone shows nothing.
  app->runMenuAction("contactQuillet");
  app.reset();
  // Index 3 is the fourth request, made just before the controller was destroyed. Its failure
  // callback can still be run, so it must not touch the controller.
  EXPECT_TRUE(opener.fail(3, "too late"));
  EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(AppFixture, MenuActionsReachThePageTheBrowserOrTheWebView) {
  nativePrinting = true;
  launch();
  const std::string root = kApp + "/";
  // No page offers help: the questions page opens in the browser.
  app->runMenuAction("openHelp");
  app->runMenuAction("openAIHelp");
  app->runMenuAction("contactQuillet");
  EXPECT_EQ(opener.opened, (std::vector<std::string>{Preferences::faqURL().text(), root + "help/ai.html",
                                                    Preferences::contactURL().text()}));
  app->runMenuAction("reloadPage");
  EXPECT_EQ(views[0]->reloads, 1);
  // Print: natively while the page offers no "note.print", through the page once it does.
  app->runMenuAction("printPage");
  EXPECT_EQ(printedNatively, (std::vector<MainWindowController*>{app->primaryWindow()}));
  hello();
  post(R"({"v":1,"type":"commands","payload":{"items":[{"id":"note.print","title":"Print"}]}})");
  app->runMenuAction("printPage");
  EXPECT_EQ(printedNatively.size(), 1u);
  ASSERT_EQ(received("command").size(), 1u);
  EXPECT_NE(received("command")[0].find("note.print"), std::string::npos);
  // An extra window that is key takes reload and print.
  app->newWindow();
  app->runMenuAction("reloadPage");
  app->runMenuAction("printPage");
  EXPECT_EQ(views[1]->reloads, 1);
  // The extra window's own page has offered no "note.print", so it prints natively although the
  // primary window's page offers the command. Offers count per window.
  EXPECT_EQ(printedNatively.back(), app->extraWindows()[0].get());
}

TEST_F(AppFixture, CloseActsOnTheSettingsWindowWhileItHasTheFocus) {
  launch();
  // The same menu action is run twice with only the focus changed, which shows that the target is
  // chosen when the action runs.
  settingsFocused = true;
  app->runMenuAction("performClose");
  EXPECT_EQ(settingsClosed, 1);
  EXPECT_TRUE(windows[0]->visible);
  settingsFocused = false;
  app->runMenuAction("performClose");
  EXPECT_EQ(settingsClosed, 1);
  EXPECT_FALSE(windows[0]->visible);  // the primary window hides
}

TEST_F(AppFixture, PageCommandsReachTheMenusAndTheirItemsSendThem) {
  launch();
  ASSERT_FALSE(menusSet.empty());
  EXPECT_FALSE(itemWithId("go.today")->enabled);  // no page yet
  hello();
  post(R"({"v":1,"type":"commands","payload":{"items":[{"id":"go.today","title":"Today"},
       {"id":"note.pin","title":"Pin","group":"note","shortcut":"cmd+shift+p"}]}})");
  // The item was there before but disabled; the page's list enables it. "go.tasks" isn't in the
  // list and stays disabled.
  EXPECT_TRUE(itemWithId("go.today")->enabled);
  EXPECT_FALSE(itemWithId("go.tasks")->enabled);
  ASSERT_NE(itemWithId("note.pin"), nullptr);
  EXPECT_TRUE(itemWithId("note.pin")->enabled);
  // Forgets the messages sent during the connection, so the count below covers the two actions
  // that follow.
  views[0]->scriptCalls().clear();
  // The action name is "page-" followed by the command's id, so "page-note.pin" sends "note.pin".
  app->runMenuAction("page-note.pin");
  app->runMenuAction("page-go.tasks");  // not offered: nothing goes to the page
  size_t commands = 0;
  for (const auto& call : views[0]->scriptCalls()) {
    const std::string m = call.argument("m");
    // Other messages may go to the page as well, so the loop counts just those of type "command".
    if (m.find("\"type\":\"command\"") != std::string::npos) {
      ++commands;
      EXPECT_NE(m.find("note.pin"), std::string::npos);
    }
  }
  EXPECT_EQ(commands, 1u);
}

TEST_F(AppFixture, ZoomChangesEveryWindowAndIsStored) {
  launch();
  app->runMenuAction("newWindow");
  ASSERT_EQ(views.size(), 2u);
  // Sets the starting point for the step: zoomIn goes from the stored 1.25 to 1.4, and the new
  // value reaches both views and the preferences.
  ASSERT_TRUE(prefs.d().set(pref::pageZoom, 1.25).ok());
  app->runMenuAction("zoomIn");
  EXPECT_DOUBLE_EQ(views[0]->zoom(), 1.4);
  EXPECT_DOUBLE_EQ(views[1]->zoom(), 1.4);
  EXPECT_DOUBLE_EQ(*prefs.d().doubleValue(pref::pageZoom), 1.4);
  app->runMenuAction("zoomReset");
  EXPECT_DOUBLE_EQ(*prefs.d().doubleValue(pref::pageZoom), 1.0);
}

TEST_F(AppFixture, ContextMenusAnswerOnceAndOneAtATime) {
  launch();
  hello();
  views[0]->setZoom(1.5);
  const std::string request =
      R"({"v":1,"id":"m1","type":"contextMenu","payload":{"x":100,"y":10,"items":[{"id":"a","title":"A"}]}})";
  auto first = post(request);
  ASSERT_EQ(contextMenus.popups.size(), 1u);
  // Page coordinates are multiplied by the view's zoom to place the menu: 100 * 1.5 = 150 and 10 *
  // 1.5 = 15.
  EXPECT_DOUBLE_EQ(contextMenus.popups[0].x, 150);
  EXPECT_DOUBLE_EQ(contextMenus.popups[0].y, 15);
  // The reply is held back while the menu is open, because the answer is the item that gets
  // chosen.
  EXPECT_FALSE(first->answered);
  auto second = post(R"({"v":1,"id":"m2","type":"contextMenu","payload":{"items":[{"id":"b","title":"B"}]}})");
  ASSERT_TRUE(first->answered);  // the open menu's request got {"id": null}
  EXPECT_NE(first->json.value_or("").find("\"id\":null"), std::string::npos) << first->json.value_or("");
  contextMenus.popups[0].done(std::string("a"));  // the old menu closing late changes nothing
  // Lets a queued second answer arrive, if there were one, before the count is checked.
  loop.runUntilIdle();
  EXPECT_EQ(first->calls, 1);
  EXPECT_FALSE(second->answered);
  contextMenus.popups[1].done(std::string("b"));
  loop.runUntilIdle();
  EXPECT_NE(second->json.value_or("").find("\"id\":\"b\""), std::string::npos) << second->json.value_or("");

  contextMenus.onScreen = false;  // a view not on screen answers at once
  auto third = post(R"({"v":1,"id":"m3","type":"contextMenu","payload":{"items":[{"id":"c","title":"C"}]}})");
  // Still two: no third menu was opened, and the request is answered without running the loop.
  EXPECT_EQ(contextMenus.popups.size(), 2u);
  EXPECT_TRUE(third->answered);
}

TEST_F(AppFixture, PagesHearOfActivationWakeAndTheDesktopsAppearance) {
  desktop.animations = false;
  launch();
  app->runMenuAction("newWindow");
  hello(0);
  hello(1);
  // "hello" is answered with the appearance as it is now.
  ASSERT_EQ(received("appearance", 0).size(), 1u);
  // The two flags run in opposite directions: the desktop reports whether animations are on, the
  // page hears whether to reduce motion, so false becomes true.
  EXPECT_NE(received("appearance", 0)[0].find(R"("reduceMotion":true)"), std::string::npos);
  EXPECT_NE(received("appearance", 0)[0].find(R"("increaseContrast":false)"), std::string::npos);

  desktop.animations = true;
  desktop.contrast = true;
  ASSERT_TRUE(desktop.onAppearanceChange);
  desktop.onAppearanceChange();
  for (size_t view : {0u, 1u}) {
    auto appearance = received("appearance", view);
    // One message from "hello" and one from the change, so index 1 holds the new values.
    ASSERT_EQ(appearance.size(), 2u) << view;
    EXPECT_NE(appearance[1].find(R"("reduceMotion":false)"), std::string::npos);
    EXPECT_NE(appearance[1].find(R"("increaseContrast":true)"), std::string::npos);
  }

  app->didBecomeActive();
  app->didWake();
  // Becoming active and waking each send one "activated" to each page.
  EXPECT_EQ(received("activated", 0).size(), 2u);
  EXPECT_EQ(received("activated", 1).size(), 2u);

  app.reset();  // the desktop no longer reports to a controller that is gone
  EXPECT_FALSE(desktop.onAppearanceChange);
}

TEST_F(AppFixture, ModelDownloadProgressReachesEveryWindowsBar) {
  launch();
  app->runMenuAction("newWindow");
  // One record shared by the whole process, so it outlives this test's controller and anything set
  // on it here must be undone.
  auto& record = ModelAutoDownload::shared();
  ASSERT_TRUE(record.onProgress);
  record.onProgress(0.4567);
  for (auto* w : {app->primaryWindow(), app->extraWindows()[0].get()}) {
    EXPECT_TRUE(w->content().modelBar().shown());
    EXPECT_EQ(w->content().modelBar().text(), modelBarText(0.4567));
  }
  record.onProgress(std::nullopt);
  EXPECT_FALSE(app->primaryWindow()->content().modelBar().shown());

  // A window opened while a download runs shows the bar from the start.
  record.current = 0.5;
  app->runMenuAction("newWindow");
  // Cleared so that the half-finished download doesn't carry over into later tests. The new window
  // has already read the value and keeps its bar.
  record.current.reset();
  EXPECT_TRUE(app->extraWindows()[1]->content().modelBar().shown());
  // Setting the current value notifies nobody: windows already open change their bar when
  // onProgress is called.
  EXPECT_FALSE(app->extraWindows()[0]->content().modelBar().shown());
}

TEST_F(AppFixture, FullScreenFollowsTheActiveWindowAndRetitlesItsItem) {
  launch();
  ASSERT_TRUE(itemWithAction("toggleFullScreen")->enabled);
  EXPECT_EQ(itemWithAction("toggleFullScreen")->title, "Fullscreen");
  app->runMenuAction("toggleFullScreen");
  EXPECT_TRUE(windows[0]->fullScreen);
  EXPECT_EQ(itemWithAction("toggleFullScreen")->title, "Leave Fullscreen");
  // The toolkit shows F11 on the item; the older key runs the same action.
  std::vector<std::pair<std::string, std::vector<std::string>>> shown, hidden;
  // A std::function rather than a plain lambda, because the walk calls itself for the children of
  // each node.
  std::function<void(const std::vector<platform::MenuNode>&)> walk = [&](const auto& nodes) {
    for (const auto& n : nodes) {
      // The action appears on two nodes, one visible and one hidden, each with its own key. Both
      // must carry the current title.
      if (n.action == "toggleFullScreen") (n.hidden ? hidden : shown).emplace_back(n.label, n.accelerators);
      walk(n.children);
    }
  };
  walk(menusSet.back());
  EXPECT_EQ(shown, (decltype(shown){{"Leave Fullscreen", {"F11"}}}));
  EXPECT_EQ(hidden, (decltype(hidden){{"Leave Fullscreen", {"<Super><Control>f"}}}));
  app->runMenuAction("toggleFullScreen");
  EXPECT_FALSE(windows[0]->fullScreen);
  EXPECT_EQ(itemWithAction("toggleFullScreen")->title, "Fullscreen");

  // A hidden window does not go full screen.
  EXPECT_FALSE(app->windowControllerShouldClose(*app->primaryWindow()));
  app->updateMenus();
  EXPECT_FALSE(itemWithAction("toggleFullScreen")->enabled);
  // Running the action directly goes around the disabled item, so the controller has to refuse it
  // as well.
  app->runMenuAction("toggleFullScreen");
  EXPECT_FALSE(windows[0]->fullScreen);
}

TEST_F(AppFixture, MaximizeTogglesTheActiveWindow) {
  launch();
  ASSERT_EQ(itemWithAction("performZoom")->title, "Maximize");
  app->runMenuAction("performZoom");
  app->runMenuAction("performZoom");
  EXPECT_EQ(windows[0]->maximizeToggles, 2);
}

TEST_F(AppFixture, AboutShowsNameVersionAndWhatItIs) {
  launch();
  app->runMenuAction("showAbout");
  ASSERT_EQ(abouts.size(), 1u);
  EXPECT_EQ(abouts[0].first.name, "Quillet");
  EXPECT_EQ(abouts[0].first.version, "1.2.3 (45)");
  EXPECT_EQ(abouts[0].first.comments,
            "A daily notebook with tasks, topics, search, AI and meeting capture.\n"
            "On-device speech by Larkspur, Quillet's own engine, running on ONNX Runtime (MIT).");
}

// The sound server refused the monitor recording: the alert says so and offers nothing to
// open, as there is no permission page on this desktop.
TEST_F(AppFixture, ARefusedSoundServerIsExplainedWithOnlyAnOkButton) {
  launch();
  app->showSystemAudioDenied();
  ASSERT_EQ(alerts.shown.size(), 1u);
  const auto& alert = alerts.shown.front().alert;
  EXPECT_EQ(alert.message, "Quillet can't hear the other participants");
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this sentence.
  EXPECT_EQ(alert.informative.rfind("The sound server refused access to system audio", 0), 0u) << alert.informative;
  ASSERT_EQ(alert.buttons.size(), 1u);
  EXPECT_EQ(alert.buttons[0].title, "OK");
}

TEST_F(AppFixture, APageThatGoesAwayStopsTheCaptureItOwns) {
  launch();
  app->runMenuAction("newWindow");
  auto& extra = *app->extraWindows()[0];
  // True lets the extra window close for good, while the primary window would refuse and hide.
  EXPECT_TRUE(app->windowControllerShouldClose(extra));
  ASSERT_EQ(stoppedFor.size(), 1u);
  // The capture is identified by the address of the page's bridge, which is how one window's
  // closing leaves another window's capture alone.
  EXPECT_EQ(stoppedFor[0], &extra.content().bridge());
  // The window is removed in a later turn of the loop, not inside the close call. From here on the
  // reference "extra" must not be used.
  loop.runUntilIdle();  // the closed window goes
  EXPECT_TRUE(app->extraWindows().empty());

  app->primaryWindow()->connectionChanged(false);  // the page navigated away or its process ended
  ASSERT_EQ(stoppedFor.size(), 2u);
  EXPECT_EQ(stoppedFor[1], &app->primaryWindow()->content().bridge());
}

// The tray's capture item follows whether the page can take it: told when it connects and
// when it goes away.
TEST_F(AppFixture, ThePagesConnectingAndGoingAwayAreToldToTheTray) {
  launch();
  // Compared with "greater than" from a baseline, since launching may already have reported
  // changes and their number isn't part of the rule.
  const int before = pagesChanged;
  hello();
  loop.runUntilIdle();
  ASSERT_TRUE(app->primaryWindow()->content().bridge().connected());
  EXPECT_GT(pagesChanged, before);
  const int connected = pagesChanged;
  app->primaryWindow()->connectionChanged(false);
  EXPECT_GT(pagesChanged, connected);
}

// The recording state used to outlive a capture whose page went away: the pill, the tray,
// the badge and the quit question said a meeting was being captured until a reloaded page
// reported idle, which a page that keeps failing never does.
TEST_F(AppFixture, TheRecordingStateEndsWithTheCaptureOfAPageThatWentAway) {
  launch();
  hello();
  report("recording");
  ASSERT_TRUE(app->recording().isRunning());
  app->primaryWindow()->connectionChanged(false);
  // The state ends in the same call, with no report from the page and no turn of the loop.
  EXPECT_FALSE(app->recording().isRunning());
  app->requestQuit();
  EXPECT_TRUE(alerts.shown.empty());  // no capture to ask about
  EXPECT_TRUE(app->terminating());
}

// Replaces the parts behind the helper and notification offers with recorders that write to one
// list, so the order across both offers can be compared. The lambdas read the members when called,
// so a test can change an answer after SetUp() and before the offers run.
struct OfferFixture : AppFixture {
  bool helperInstalled = true;
  NotificationPermission permission = NotificationPermission::not_determined;
  std::vector<std::string> offered;
  void SetUp() override {
    offerParts.helperInstalled = [this] { return helperInstalled; };
    offerParts.offerHelperRemoval = [this](void*) { offered.push_back("helper"); };
    offerParts.notificationPermission = [this](std::function<void(NotificationPermission)> done) {
      // Posting the answer makes it arrive in a later turn of the loop, so code that expects the
      // permission as soon as it asks would fail here.
      loop.post([this, done] { done(permission); });  // the answer comes later
    };
    offerParts.openNotificationSettings = [this] { offered.push_back("settings"); };
    offerParts.requestNotifications = [this] { offered.push_back("request"); };
  }
  void reveal() {
    // Revealing the content starts the wait for the offers; the delays in the tests are counted
    // from here.
    app->primaryWindow()->content().reveal();
    loop.runUntilIdle();
  }
};

TEST_F(OfferFixture, TheHelperOfferComesFirstThenTheNotificationsOfferOnce) {
  launch();
  hello();
  reveal();
  // The helper offer is due 1500 ms after the reveal, and the notifications offer follows one
  // second later, at 2500 ms.
  loop.advance(1499ms);
  EXPECT_TRUE(offered.empty());
  loop.advance(1ms);
  EXPECT_EQ(offered, std::vector<std::string>{"helper"});
  EXPECT_TRUE(alerts.shown.empty());
  loop.advance(1s);
  ASSERT_EQ(alerts.shown.size(), 1u);
  const auto& alert = alerts.shown.front().alert;
  EXPECT_EQ(alert.message, "Turn on notifications?");
  EXPECT_EQ(alert.informative.find("turned off"), std::string::npos);  // undecided, not refused
  EXPECT_EQ(alert.buttons[0].title, "Turn On");
  EXPECT_EQ(alert.buttons[1].title, "Not Now");
  alerts.press(0);
  EXPECT_EQ(offered, (std::vector<std::string>{"helper", "request"}));
  // Stored once the question has been asked, so that later launches don't repeat it.
  EXPECT_TRUE(prefs.d().boolValue(pref::offeredNotifications).value_or(false));

  reveal();  // once per launch
  loop.advance(10s);
  EXPECT_EQ(offered.size(), 2u);
  EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(OfferFixture, WhatEachPermissionAndSettingLeadsTo) {
  // offeredBefore is the stored flag from an earlier launch; wantAlert says whether the question
  // should appear for that pair of permission and flag.
  struct Case {
    const char* name;
    NotificationPermission permission;
    bool offeredBefore;
    bool wantAlert;
  };
  const std::vector<Case> cases = {
      {"refused", NotificationPermission::denied, false, true},
      {"allowed", NotificationPermission::authorized, false, false},
      {"offered at an earlier launch", NotificationPermission::not_determined, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a launch of its own. The controller is destroyed before the views and windows
    // it works with, and the lists are emptied so that index 0 means the new launch's window.
    app.reset();
    views.clear();
    windows.clear();
    alerts.shown.clear();
    offered.clear();
    // Leaves the notifications offer as the sole one that can appear, so the list at the end holds
    // nothing from the helper.
    helperInstalled = false;
    permission = c.permission;
    ASSERT_TRUE(prefs.d().set(pref::offeredNotifications, c.offeredBefore).ok());
    launch();
    hello();
    reveal();
    loop.advance(5s);
    ASSERT_EQ(alerts.shown.size(), c.wantAlert ? 1u : 0u);
    if (!c.wantAlert) continue;
    const auto& alert = alerts.shown.front().alert;
    EXPECT_NE(alert.informative.find("\n\nThey are turned off for Quillet: turn them on in the desktop's settings."),
              std::string::npos);
    EXPECT_EQ(alert.buttons[0].title, "Open Desktop Settings");
    alerts.press(0);
    // A refused permission leads to the desktop's settings, whereas an undecided one is requested
    // directly.
    EXPECT_EQ(offered, std::vector<std::string>{"settings"});
  }
}

TEST_F(OfferFixture, AHiddenWindowKeepsItsOffersUntilItIsShownAgain) {
  launch();
  hello();
  reveal();
  EXPECT_FALSE(app->windowControllerShouldClose(*app->primaryWindow()));  // hidden
  // Far beyond the usual 1.5 s. The offers are held back while the window is hidden, not used up.
  loop.advance(5s);
  EXPECT_TRUE(offered.empty());
  // Summoned again (the show shortcut), the window runs them 0.8 s after it is back.
  app->toggleMainWindow(1);
  loop.advance(700ms);
  EXPECT_TRUE(offered.empty());
  loop.advance(100ms);
  EXPECT_EQ(offered, std::vector<std::string>{"helper"});
}

TEST(ActivationPolicyTest, RegularWhileAnythingShowsElseTheTrayWhenBothSettingsAreOn) {
  // The first two arguments say whether something is showing, and either one is enough for
  // regular. With both false, the result is accessory only if the last two, the settings, are both
  // true.
  EXPECT_EQ(activationPolicy(true, false, true, true), ActivationPolicy::regular);
  EXPECT_EQ(activationPolicy(false, true, true, true), ActivationPolicy::regular);
  EXPECT_EQ(activationPolicy(false, false, true, true), ActivationPolicy::accessory);
  EXPECT_EQ(activationPolicy(false, false, false, true), ActivationPolicy::regular);
  EXPECT_EQ(activationPolicy(false, false, true, false), ActivationPolicy::regular);
}

TEST_F(AppFixture, HidingThePrimaryWindowLeavesATrayApplicationShowingItMakesItRegular) {
  launch();
  EXPECT_EQ(app->activationPolicy(), ActivationPolicy::regular);
  EXPECT_FALSE(app->windowControllerShouldClose(*app->primaryWindow()));
  // The policy follows the window's visibility in both directions, from regular to accessory on
  // hiding and back on showing, without a relaunch.
  EXPECT_EQ(app->activationPolicy(), ActivationPolicy::accessory);
  app->showMainWindow();
  EXPECT_EQ(app->activationPolicy(), ActivationPolicy::regular);
}

}  // namespace
}  // namespace quillet::apptest
