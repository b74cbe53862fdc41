#include "quillet/application/app_controller.h"

#include <gtest/gtest.h>

#include <ctime>

#include "quillet/speech/model_auto_download.h"
#include "testing/fake_alerts.h"
#include "testing/fake_desktop.h"
#include "testing/fake_web_windows.h"
#include "testing/manual_loop.h"
#include "testing/temp_folder.h"

namespace quillet {
namespace {

using namespace platform::testing;
using namespace std::chrono_literals;

const std::string kApp = OriginRules::production().description();

// A local wall-clock time on a fixed day.
platform::Date local(int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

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
    EXPECT_EQ(initial_url(last, server, now).text(), c.want) << c.name;
  }
}

TEST(LaunchArgumentsTest, TakesItsOwnOptionsBeforeTheToolkitSeesThem) {
  std::vector<std::string> args = {"quillet",    "--no-install", "--gapplication-service", "--login-item",
                                   "--background", "--",           "--background"};
  auto taken = take_launch_arguments(args);
  EXPECT_TRUE(taken.background);
  EXPECT_EQ(args, (std::vector<std::string>{"quillet", "--gapplication-service", "--", "--background"}));
  std::vector<std::string> plain = {"quillet"};
  EXPECT_FALSE(take_launch_arguments(plain).background);
}

struct FakeContextMenus final : platform::ContextMenus {
  bool on_screen = true;
  struct Popup {
    std::vector<platform::ContextMenuEntry> entries;
    double x, y;
    std::function<void(std::optional<std::string>)> done;
  };
  std::vector<Popup> popups;
  std::optional<std::pair<double, double>> visibleSize(void*) override {
    if (!on_screen) return std::nullopt;
    return std::make_pair(800.0, 600.0);
  }
  void popup(void*, const std::vector<platform::ContextMenuEntry>& entries, double x, double y,
             std::function<void(std::optional<std::string>)> done) override {
    popups.push_back({entries, x, y, std::move(done)});
  }
};

// A summon animation that only records what it was asked and shows or hides at once.
struct RecordingSummoner final : WindowSummoner {
  std::vector<std::string> calls;
  bool animating() const override { return false; }
  std::string_view style() const override { return "origami"; }
  void summon(MainWindowController& w, uint32_t, std::function<void()> done) override {
    calls.push_back("summon");
    w.window().show();
    if (done) done();
  }
  void dismiss(MainWindowController& w) override {
    calls.push_back("dismiss");
    w.window().hide();
  }
  void keep_look(MainWindowController& w) override {
    calls.push_back(w.window().isVisible() ? "keep look" : "keep look of a hidden window");
  }
};

struct AppFixture : ::testing::Test, quillet::testing::FakeWebWindows {
  TempFolder folder;
  Preferences prefs{folder.path() / "preferences.json"};
  std::vector<std::string> events;  // what the controller did, in order
  int terminations = 0;
  FakeContextMenus context_menus;
  std::vector<std::vector<platform::MenuNode>> menus_set;
  std::unique_ptr<AppController> app;
  std::function<void(std::function<void()>)> restore_session;  // none: no kept session
  bool at_login = false;
  std::vector<std::pair<platform::AboutInfo, void*>> abouts;
  std::vector<const BridgeHost*> stopped_for;  // pages whose going away was told
  OfferParts offer_parts;
  WindowSummoner* summoner = nullptr;
  std::vector<MainWindowController*> printed_natively;
  bool native_printing = false;
  bool settings_focused = false;
  int settings_closed = 0;

  void make(LaunchArguments args = {}) {
    AppConfig config{*Url::parse(kApp), OriginRules(OriginRules::production(), false), folder.path(), folder.path() / "web",
                     folder.path() / "cache", "1.2.3", "45"};
    AppServices s{loop, prefs, alerts};
    s.log = [this](std::string_view line) { events.push_back("log " + std::string(line)); };
    s.make_window = [this](const Url& url, bool primary) {
      events.push_back(std::string("window ") + (primary ? "primary " : "extra ") + url.text());
      return make_web_window(url, primary);
    };
    s.terminate = [this] {
      ++terminations;
      events.push_back("terminate");
    };
    s.configure_audio_kit = [this] { events.push_back("audio kit"); };
    s.on_launched = [this] { events.push_back("launched"); };
    s.on_terminate = [this] { events.push_back("stop capture"); };
    s.now = [] { return local(12, 10, 0); };
    s.opener = &opener;
    s.context_menus = &context_menus;
    s.set_menu = [this](const std::vector<platform::MenuNode>& menu) { menus_set.push_back(menu); };
    s.restore_session = restore_session;
    s.launched_at_login = [this] { return at_login; };
    s.desktop = &desktop;
    s.stop_capture_of = [this](const BridgeHost& page) { stopped_for.push_back(&page); };
    s.offers = offer_parts;
    s.show_about = [this](const platform::AboutInfo& info, void* parent) { abouts.emplace_back(info, parent); };
    s.summoner = summoner;
    s.settings_active = [this] { return settings_focused; };
    s.close_settings = [this] { ++settings_closed; };
    if (native_printing) s.print_window = [this](MainWindowController& w) { printed_natively.push_back(&w); };
    app = std::make_unique<AppController>(config, args, std::move(s));
  }
  void launch(LaunchArguments args = {}) {
    make(args);
    app->will_finish_launching();
    app->did_finish_launching();
    loop.runUntilIdle();
  }
  void hello(size_t view = 0) {
    views[view]->postText(kApp, R"({"v":1,"type":"hello","payload":{"bridge":1}})");
    loop.runUntilIdle();
  }
  void report(const std::string& phase) {
    views[0]->postText(kApp, R"({"v":1,"type":"recording","payload":{"state":")" + phase + R"("}})");
    loop.runUntilIdle();
  }
  std::shared_ptr<FakeWebView::Answer> post(const std::string& json, size_t view = 0) {
    auto answer = views[view]->postText(kApp, json);
    loop.runUntilIdle();
    return answer;
  }
  // The first menu item that `match` takes.
  const MenuItem* find_item(const std::function<bool(const MenuItem&)>& match) {
    const MenuItem* found = nullptr;
    for_each_item(app->menus().menu(), [&](const MenuItem& i) {
      if (!found && match(i)) found = &i;
    });
    return found;
  }
  const MenuItem* item_with_id(const std::string& id) {
    return find_item([&](const MenuItem& i) { return i.command_id == id; });
  }
  const MenuItem* item_with_action(const std::string& action) {
    return find_item([&](const MenuItem& i) { return i.action == action; });
  }
  // The payloads of the events of `type` that page `view` received, in order.
  std::vector<std::string> received(const std::string& type, size_t view = 0) const {
    std::vector<std::string> out;
    for (const auto& call : views[view]->scriptCalls()) {
      const std::string m = call.argument("m");
      if (m.find("\"type\":\"" + type + "\"") != std::string::npos) out.push_back(m);
    }
    return out;
  }
  size_t will_quit_requests() const {
    size_t n = 0;
    for (const auto& call : views[0]->scriptCalls()) {
      if (call.argument("m").find("\"type\":\"willQuit\"") != std::string::npos) ++n;
    }
    return n;
  }
};

TEST_F(AppFixture, LaunchConfiguresLogsThenOpensTheWindowOnTheInitialAddress) {
  ASSERT_TRUE(prefs.setLastPage(LastPage{*Url::parse(kApp + "/notes/3"), local(12, 8, 0)}).ok());
  launch();
  EXPECT_EQ(events, (std::vector<std::string>{"audio kit", "log Quillet 1.2.3 (45) starting; server " + kApp,
                                              "window primary " + kApp + "/notes/3", "launched"}));
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_TRUE(windows[0]->visible);
  EXPECT_EQ(app->last_key_window(), app->primary_window());
  // A later activation (a second launch) opens no second window.
  windows[0]->visible = false;
  app->reopen();
  EXPECT_EQ(windows.size(), 1u);
  EXPECT_TRUE(windows[0]->visible);
}

TEST_F(AppFixture, TheFirstWindowWaitsForTheSessionRestoreButLaunchDoesNot) {
  std::function<void()> restored;
  restore_session = [&](std::function<void()> done) {
    events.push_back("restore");
    restored = std::move(done);
  };
  launch();
  EXPECT_EQ(events, (std::vector<std::string>{"audio kit", "log Quillet 1.2.3 (45) starting; server " + kApp,
                                              "restore", "launched"}));
  EXPECT_TRUE(windows.empty());
  ASSERT_TRUE(restored);
  restored();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_TRUE(windows[0]->visible);
}

TEST_F(AppFixture, ARestoreThatAnswersAfterTheControllerIsGoneOpensNothing) {
  std::function<void()> restored;
  restore_session = [&](std::function<void()> done) { restored = std::move(done); };
  launch();
  app.reset();
  restored();
  EXPECT_TRUE(windows.empty());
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
  at_login = true;
  launch();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_FALSE(windows[0]->visible);
  EXPECT_NE(std::find(events.begin(), events.end(), "log Starting in the background (opened at login)"),
            events.end());
}

TEST_F(AppFixture, ALaunchAtLoginShowsTheWindowWhenStartHiddenIsOff) {
  ASSERT_TRUE(prefs.d().set(pref::startHiddenAtLogin, false).ok());
  at_login = true;
  launch();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_TRUE(windows[0]->visible);
}

TEST_F(AppFixture, TheShowShortcutTogglesThePrimaryWindowOnceItExists) {
  std::function<void()> restored;
  restore_session = [&](std::function<void()> done) { restored = std::move(done); };
  launch();
  app->toggle_main_window(42);  // the session restore has not answered yet
  EXPECT_TRUE(windows.empty());
  restored();
  ASSERT_EQ(windows.size(), 1u);
  app->toggle_main_window(43);
  EXPECT_FALSE(windows[0]->visible);
  app->toggle_main_window(44);
  EXPECT_TRUE(windows[0]->visible);
  EXPECT_EQ(app->last_key_window(), app->primary_window());

  // A window that is visible but behind another application, or minimised, is not shown:
  // the shortcut brings it forward instead of sending it away.
  for (auto put_away : {+[](FakeWindow& w) { w.active = false; },
                        +[](FakeWindow& w) { w.minimized = true; }}) {
    put_away(*windows[0]);
    EXPECT_FALSE(app->is_shown());
    app->toggle_main_window(45);
    EXPECT_TRUE(windows[0]->visible);
    EXPECT_TRUE(app->is_shown());
  }

  // Sent away and summoned with the pointer on another monitor, it comes back there.
  app->toggle_main_window(46);
  ASSERT_FALSE(windows[0]->visible);
  windows[0]->windowFrame = platform::WindowFrame{platform::WindowFrame::Position{10, 20}, 1180, 820};
  windows[0]->pointerArea = platform::ScreenRect{1920, 0, 1920, 1050};
  app->toggle_main_window(47);
  EXPECT_EQ(windows[0]->windowFrame,
            (platform::WindowFrame{platform::WindowFrame::Position{2290, 115}, 1180, 820}));
}

TEST_F(AppFixture, CommittedPagesAreStoredAsTheLastPage) {
  launch();
  app->primary_window()->content().on_url_change(*Url::parse(kApp + "/today"));
  ASSERT_TRUE(prefs.lastPage());
  EXPECT_EQ(prefs.lastPage()->address.text(), kApp + "/today");
}

TEST_F(AppFixture, ClosingThePrimaryWindowHidesItAndKeepsRunning) {
  launch();
  EXPECT_FALSE(app->window_controller_should_close(*app->primary_window()));
  EXPECT_FALSE(windows[0]->visible);
  EXPECT_EQ(terminations, 0);
}

TEST_F(AppFixture, QuitWithoutAPageEndsAtOnce) {
  launch();
  app->request_quit();
  EXPECT_EQ(terminations, 1);
  EXPECT_EQ(events.end()[-2], "stop capture");
  EXPECT_EQ(events.back(), "terminate");
  app->request_quit();  // nothing runs twice
  app->quit_confirmed();
  EXPECT_EQ(terminations, 1);
}

TEST_F(AppFixture, QuitAsksThePageOnceAndEndsAfterThreeSecondsWithoutAnAnswer) {
  launch();
  hello();
  app->request_quit();
  EXPECT_EQ(will_quit_requests(), 1u);
  loop.advance(2999ms);
  EXPECT_EQ(terminations, 0);
  loop.advance(1ms);
  EXPECT_EQ(terminations, 1);
  loop.advance(10s);
  EXPECT_EQ(terminations, 1);
}

TEST_F(AppFixture, ASecondQuitWhileThePageIsBeingToldEndsAtOnce) {
  launch();
  hello();
  app->request_quit();
  EXPECT_TRUE(app->terminating());
  EXPECT_EQ(terminations, 0);
  app->request_quit();
  EXPECT_EQ(terminations, 1);
  EXPECT_EQ(will_quit_requests(), 1u);
  loop.advance(5s);  // the page's late time-out changes nothing
  EXPECT_EQ(terminations, 1);
}

TEST_F(AppFixture, QuitDuringACaptureAsksOnceAndReturnKeepsTheCapture) {
  launch();
  hello();
  report("recording");
  ASSERT_TRUE(app->recording().is_running());
  app->request_quit();
  app->request_quit();  // a second quit during the question: still one alert
  ASSERT_EQ(alerts.shown.size(), 1u);
  const auto& alert = alerts.shown.front().alert;
  EXPECT_EQ(alert.message, "A meeting is being captured");
  EXPECT_EQ(alert.informative, "Quitting stops the capture. The transcript so far is saved.");
  ASSERT_EQ(alert.buttons.size(), 2u);
  EXPECT_EQ(alert.buttons[0].title, "Quit");
  EXPECT_TRUE(alert.buttons[0].destructive);
  EXPECT_EQ(alert.returnButton, std::optional<size_t>(1));
  EXPECT_EQ(alerts.shown.front().parent, windows[0]->nativeHandle());
  alerts.press(*alert.returnButton);
  EXPECT_FALSE(app->terminating());
  EXPECT_TRUE(app->recording().is_running());
  EXPECT_EQ(will_quit_requests(), 0u);
  loop.advance(10s);
  EXPECT_EQ(terminations, 0);

  app->request_quit();  // asks again; "Quit" goes ahead through the page
  ASSERT_EQ(alerts.shown.size(), 1u);
  alerts.press(0);
  EXPECT_EQ(will_quit_requests(), 1u);
  loop.advance(3s);
  EXPECT_EQ(terminations, 1);
}

TEST_F(AppFixture, SignalsTakeTheConfirmedQuitWithoutAsking) {
  launch();
  hello();
  report("recording");
  app->quit_confirmed();
  EXPECT_TRUE(alerts.shown.empty());
  EXPECT_EQ(will_quit_requests(), 1u);
  app->quit_confirmed();  // a second signal ends at once
  EXPECT_EQ(terminations, 1);
}

// The capture question is still up when a signal confirms the quit: whichever button is
// pressed then, the page hears "willQuit" once and the application ends.
struct QuitQuestionFixture : AppFixture, ::testing::WithParamInterface<size_t> {};

TEST_P(QuitQuestionFixture, AQuitConfirmedWhileTheCaptureQuestionIsUpIsNeitherTakenBackNorToldTwice) {
  launch();
  hello();
  report("recording");
  app->request_quit();
  ASSERT_EQ(alerts.shown.size(), 1u);
  app->quit_confirmed();
  EXPECT_EQ(will_quit_requests(), 1u);
  alerts.press(GetParam());
  EXPECT_TRUE(app->terminating());
  EXPECT_EQ(will_quit_requests(), 1u);
  loop.advance(3s);
  EXPECT_EQ(terminations, 1);
}

INSTANTIATE_TEST_SUITE_P(QuitOrCancel, QuitQuestionFixture, ::testing::Values(size_t{0}, size_t{1}));

TEST_F(AppFixture, ReopenWithAWindowVisibleLeavesTheHiddenPrimaryWindowHidden) {
  launch();
  app->new_window();
  ASSERT_EQ(windows.size(), 2u);
  app->window_controller_did_become_key(*app->primary_window());
  app->toggle_main_window(7);  // the show shortcut sends the primary window away
  ASSERT_FALSE(windows[0]->visible);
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
  windows[0]->active = false;  // another application is in front
  windows[0]->windowFrame = platform::WindowFrame{platform::WindowFrame::Position{10, 20}, 1180, 820};
  windows[0]->pointerArea = platform::ScreenRect{1920, 0, 1920, 1050};
  app->toggle_main_window(3);
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"keep look", "summon"}));
  EXPECT_TRUE(app->is_shown());
  EXPECT_EQ(windows[0]->windowFrame,
            (platform::WindowFrame{platform::WindowFrame::Position{2290, 115}, 1180, 820}));

  // Minimised, or behind another window of this application: it only comes forward.
  recorder.calls.clear();
  windows[0]->minimized = true;
  app->summon_main_window();
  app->new_window();
  windows[0]->active = false;
  app->summon_main_window();
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_TRUE(app->is_shown());
}

TEST_F(AppFixture, AccountSettingsAndHelpSummonAHiddenPrimaryWindow) {
  RecordingSummoner recorder;
  summoner = &recorder;
  launch();
  hello();
  post(R"({"v":1,"type":"commands","payload":{"items":[{"id":"help.open","title":"Help"}]}})");
  for (const char* action : {"showAccountSettings", "openHelp"}) {
    app->toggle_main_window(1);
    ASSERT_FALSE(windows[0]->visible);
    recorder.calls.clear();
    app->run_menu_action(action);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"summon"})) << action;
    EXPECT_TRUE(windows[0]->visible) << action;
  }
  EXPECT_EQ(received("navigate").size(), 1u);
  EXPECT_NE(received("navigate")[0].find("settings"), std::string::npos);
  ASSERT_EQ(received("command").size(), 1u);
  EXPECT_NE(received("command")[0].find("help.open"), std::string::npos);
  // Already visible: they only bring it forward.
  recorder.calls.clear();
  windows[0]->active = false;
  app->run_menu_action("showAccountSettings");
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_TRUE(windows[0]->isActive());
}

TEST_F(AppFixture, MenuActionsReachThePageTheBrowserOrTheWebView) {
  native_printing = true;
  launch();
  const std::string root = kApp + "/";
  // No page offers help: the questions page opens in the browser.
  app->run_menu_action("openHelp");
  app->run_menu_action("openAIHelp");
  app->run_menu_action("contactQuillet");
  EXPECT_EQ(opener.opened, (std::vector<std::string>{Preferences::faqURL().text(), root + "help/ai.html",
                                                    Preferences::contactURL().text()}));
  app->run_menu_action("reloadPage");
  EXPECT_EQ(views[0]->reloads, 1);
  // Print: natively while the page offers no "note.print", through the page once it does.
  app->run_menu_action("printPage");
  EXPECT_EQ(printed_natively, (std::vector<MainWindowController*>{app->primary_window()}));
  hello();
  post(R"({"v":1,"type":"commands","payload":{"items":[{"id":"note.print","title":"Print"}]}})");
  app->run_menu_action("printPage");
  EXPECT_EQ(printed_natively.size(), 1u);
  ASSERT_EQ(received("command").size(), 1u);
  EXPECT_NE(received("command")[0].find("note.print"), std::string::npos);
  // An extra window that is key takes reload and print.
  app->new_window();
  app->run_menu_action("reloadPage");
  app->run_menu_action("printPage");
  EXPECT_EQ(views[1]->reloads, 1);
  EXPECT_EQ(printed_natively.back(), app->extra_windows()[0].get());
}

TEST_F(AppFixture, CloseActsOnTheSettingsWindowWhileItHasTheFocus) {
  launch();
  settings_focused = true;
  app->run_menu_action("performClose");
  EXPECT_EQ(settings_closed, 1);
  EXPECT_TRUE(windows[0]->visible);
  settings_focused = false;
  app->run_menu_action("performClose");
  EXPECT_EQ(settings_closed, 1);
  EXPECT_FALSE(windows[0]->visible);  // the primary window hides
}

TEST_F(AppFixture, PageCommandsReachTheMenusAndTheirItemsSendThem) {
  launch();
  ASSERT_FALSE(menus_set.empty());
  EXPECT_FALSE(item_with_id("go.today")->enabled);  // no page yet
  hello();
  post(R"({"v":1,"type":"commands","payload":{"items":[{"id":"go.today","title":"Today"},
       {"id":"note.pin","title":"Pin","group":"note","shortcut":"cmd+shift+p"}]}})");
  EXPECT_TRUE(item_with_id("go.today")->enabled);
  EXPECT_FALSE(item_with_id("go.tasks")->enabled);
  ASSERT_NE(item_with_id("note.pin"), nullptr);
  EXPECT_TRUE(item_with_id("note.pin")->enabled);
  views[0]->scriptCalls().clear();
  app->run_menu_action("page-note.pin");
  app->run_menu_action("page-go.tasks");  // not offered: nothing goes to the page
  size_t commands = 0;
  for (const auto& call : views[0]->scriptCalls()) {
    const std::string m = call.argument("m");
    if (m.find("\"type\":\"command\"") != std::string::npos) {
      ++commands;
      EXPECT_NE(m.find("note.pin"), std::string::npos);
    }
  }
  EXPECT_EQ(commands, 1u);
}

TEST_F(AppFixture, ZoomChangesEveryWindowAndIsStored) {
  launch();
  app->run_menu_action("newWindow");
  ASSERT_EQ(views.size(), 2u);
  ASSERT_TRUE(prefs.d().set(pref::pageZoom, 1.25).ok());
  app->run_menu_action("zoomIn");
  EXPECT_DOUBLE_EQ(views[0]->zoom(), 1.4);
  EXPECT_DOUBLE_EQ(views[1]->zoom(), 1.4);
  EXPECT_DOUBLE_EQ(*prefs.d().doubleValue(pref::pageZoom), 1.4);
  app->run_menu_action("zoomReset");
  EXPECT_DOUBLE_EQ(*prefs.d().doubleValue(pref::pageZoom), 1.0);
}

TEST_F(AppFixture, ContextMenusAnswerOnceAndOneAtATime) {
  launch();
  hello();
  views[0]->setZoom(1.5);
  const std::string request =
      R"({"v":1,"id":"m1","type":"contextMenu","payload":{"x":100,"y":10,"items":[{"id":"a","title":"A"}]}})";
  auto first = post(request);
  ASSERT_EQ(context_menus.popups.size(), 1u);
  EXPECT_DOUBLE_EQ(context_menus.popups[0].x, 150);
  EXPECT_DOUBLE_EQ(context_menus.popups[0].y, 15);
  EXPECT_FALSE(first->answered);
  auto second = post(R"({"v":1,"id":"m2","type":"contextMenu","payload":{"items":[{"id":"b","title":"B"}]}})");
  ASSERT_TRUE(first->answered);  // the open menu's request got {"id": null}
  EXPECT_NE(first->json.value_or("").find("\"id\":null"), std::string::npos) << first->json.value_or("");
  context_menus.popups[0].done(std::string("a"));  // the old menu closing late changes nothing
  loop.runUntilIdle();
  EXPECT_EQ(first->calls, 1);
  EXPECT_FALSE(second->answered);
  context_menus.popups[1].done(std::string("b"));
  loop.runUntilIdle();
  EXPECT_NE(second->json.value_or("").find("\"id\":\"b\""), std::string::npos) << second->json.value_or("");

  context_menus.on_screen = false;  // a view not on screen answers at once
  auto third = post(R"({"v":1,"id":"m3","type":"contextMenu","payload":{"items":[{"id":"c","title":"C"}]}})");
  EXPECT_EQ(context_menus.popups.size(), 2u);
  EXPECT_TRUE(third->answered);
}

TEST_F(AppFixture, PagesHearOfActivationWakeAndTheDesktopsAppearance) {
  desktop.animations = false;
  launch();
  app->run_menu_action("newWindow");
  hello(0);
  hello(1);
  // "hello" is answered with the appearance as it is now.
  ASSERT_EQ(received("appearance", 0).size(), 1u);
  EXPECT_NE(received("appearance", 0)[0].find(R"("reduceMotion":true)"), std::string::npos);
  EXPECT_NE(received("appearance", 0)[0].find(R"("increaseContrast":false)"), std::string::npos);

  desktop.animations = true;
  desktop.contrast = true;
  ASSERT_TRUE(desktop.onAppearanceChange);
  desktop.onAppearanceChange();
  for (size_t view : {0u, 1u}) {
    auto appearance = received("appearance", view);
    ASSERT_EQ(appearance.size(), 2u) << view;
    EXPECT_NE(appearance[1].find(R"("reduceMotion":false)"), std::string::npos);
    EXPECT_NE(appearance[1].find(R"("increaseContrast":true)"), std::string::npos);
  }

  app->did_become_active();
  app->did_wake();
  EXPECT_EQ(received("activated", 0).size(), 2u);
  EXPECT_EQ(received("activated", 1).size(), 2u);

  app.reset();  // the desktop no longer reports to a controller that is gone
  EXPECT_FALSE(desktop.onAppearanceChange);
}

TEST_F(AppFixture, ModelDownloadProgressReachesEveryWindowsBar) {
  launch();
  app->run_menu_action("newWindow");
  auto& record = ModelAutoDownload::shared();
  ASSERT_TRUE(record.onProgress);
  record.onProgress(0.4567);
  for (auto* w : {app->primary_window(), app->extra_windows()[0].get()}) {
    EXPECT_TRUE(w->content().model_bar().shown());
    EXPECT_EQ(w->content().model_bar().text(), model_bar_text(0.4567));
  }
  record.onProgress(std::nullopt);
  EXPECT_FALSE(app->primary_window()->content().model_bar().shown());

  // A window opened while a download runs shows the bar from the start.
  record.current = 0.5;
  app->run_menu_action("newWindow");
  record.current.reset();
  EXPECT_TRUE(app->extra_windows()[1]->content().model_bar().shown());
  EXPECT_FALSE(app->extra_windows()[0]->content().model_bar().shown());
}

TEST_F(AppFixture, FullScreenFollowsTheActiveWindowAndRetitlesItsItem) {
  launch();
  ASSERT_TRUE(item_with_action("toggleFullScreen")->enabled);
  EXPECT_EQ(item_with_action("toggleFullScreen")->title, "Enter Full Screen");
  app->run_menu_action("toggleFullScreen");
  EXPECT_TRUE(windows[0]->fullScreen);
  EXPECT_EQ(item_with_action("toggleFullScreen")->title, "Exit Full Screen");
  app->run_menu_action("toggleFullScreen");
  EXPECT_FALSE(windows[0]->fullScreen);
  EXPECT_EQ(item_with_action("toggleFullScreen")->title, "Enter Full Screen");

  // A hidden window does not go full screen.
  EXPECT_FALSE(app->window_controller_should_close(*app->primary_window()));
  app->update_menus();
  EXPECT_FALSE(item_with_action("toggleFullScreen")->enabled);
  app->run_menu_action("toggleFullScreen");
  EXPECT_FALSE(windows[0]->fullScreen);
}

TEST_F(AppFixture, AboutShowsNameVersionAndWhatItIs) {
  launch();
  app->run_menu_action("showAbout");
  ASSERT_EQ(abouts.size(), 1u);
  EXPECT_EQ(abouts[0].first.name, "Quillet");
  EXPECT_EQ(abouts[0].first.version, "1.2.3 (45)");
  EXPECT_EQ(abouts[0].first.comments,
            "A daily notebook with tasks, topics, search, AI and meeting capture.\n"
            "On-device speech by Larkspur (MIT).");
}

// The sound server refused the monitor recording: the alert says so and offers nothing to
// open, as there is no permission page on this desktop.
TEST_F(AppFixture, ARefusedSoundServerIsExplainedWithOnlyAnOkButton) {
  launch();
  app->show_system_audio_denied();
  ASSERT_EQ(alerts.shown.size(), 1u);
  const auto& alert = alerts.shown.front().alert;
  EXPECT_EQ(alert.message, "Quillet can't hear the other participants");
  EXPECT_EQ(alert.informative.rfind("The sound server refused access to system audio", 0), 0u) << alert.informative;
  ASSERT_EQ(alert.buttons.size(), 1u);
  EXPECT_EQ(alert.buttons[0].title, "OK");
}

TEST_F(AppFixture, APageThatGoesAwayStopsTheCaptureItOwns) {
  launch();
  app->run_menu_action("newWindow");
  auto& extra = *app->extra_windows()[0];
  EXPECT_TRUE(app->window_controller_should_close(extra));
  ASSERT_EQ(stopped_for.size(), 1u);
  EXPECT_EQ(stopped_for[0], &extra.content().bridge());
  loop.runUntilIdle();  // the closed window goes
  EXPECT_TRUE(app->extra_windows().empty());

  app->primary_window()->connection_changed(false);  // the page navigated away or its process ended
  ASSERT_EQ(stopped_for.size(), 2u);
  EXPECT_EQ(stopped_for[1], &app->primary_window()->content().bridge());
}

struct OfferFixture : AppFixture {
  bool helper_installed = true;
  NotificationPermission permission = NotificationPermission::not_determined;
  std::vector<std::string> offered;
  void SetUp() override {
    offer_parts.helper_installed = [this] { return helper_installed; };
    offer_parts.offer_helper_removal = [this](void*) { offered.push_back("helper"); };
    offer_parts.notification_permission = [this](std::function<void(NotificationPermission)> done) {
      loop.post([this, done] { done(permission); });  // the answer comes later
    };
    offer_parts.open_notification_settings = [this] { offered.push_back("settings"); };
    offer_parts.request_notifications = [this] { offered.push_back("request"); };
  }
  void reveal() {
    app->primary_window()->content().reveal();
    loop.runUntilIdle();
  }
};

TEST_F(OfferFixture, TheHelperOfferComesFirstThenTheNotificationsOfferOnce) {
  launch();
  hello();
  reveal();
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
  EXPECT_TRUE(prefs.d().boolValue(pref::offeredNotifications).value_or(false));

  reveal();  // once per launch
  loop.advance(10s);
  EXPECT_EQ(offered.size(), 2u);
  EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(OfferFixture, WhatEachPermissionAndSettingLeadsTo) {
  struct Case {
    const char* name;
    NotificationPermission permission;
    bool offered_before;
    bool want_alert;
  };
  const std::vector<Case> cases = {
      {"refused", NotificationPermission::denied, false, true},
      {"allowed", NotificationPermission::authorized, false, false},
      {"offered at an earlier launch", NotificationPermission::not_determined, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.reset();
    views.clear();
    windows.clear();
    alerts.shown.clear();
    offered.clear();
    helper_installed = false;
    permission = c.permission;
    ASSERT_TRUE(prefs.d().set(pref::offeredNotifications, c.offered_before).ok());
    launch();
    hello();
    reveal();
    loop.advance(5s);
    ASSERT_EQ(alerts.shown.size(), c.want_alert ? 1u : 0u);
    if (!c.want_alert) continue;
    const auto& alert = alerts.shown.front().alert;
    EXPECT_NE(alert.informative.find("\n\nThey are turned off for Quillet: turn them on in the desktop's settings."),
              std::string::npos);
    EXPECT_EQ(alert.buttons[0].title, "Open Desktop Settings");
    alerts.press(0);
    EXPECT_EQ(offered, std::vector<std::string>{"settings"});
  }
}

TEST_F(OfferFixture, AHiddenWindowKeepsItsOffersUntilItIsShownAgain) {
  launch();
  hello();
  reveal();
  EXPECT_FALSE(app->window_controller_should_close(*app->primary_window()));  // hidden
  loop.advance(5s);
  EXPECT_TRUE(offered.empty());
  // Summoned again (the show shortcut), the window runs them 0.8 s after it is back.
  app->toggle_main_window(1);
  loop.advance(700ms);
  EXPECT_TRUE(offered.empty());
  loop.advance(100ms);
  EXPECT_EQ(offered, std::vector<std::string>{"helper"});
}

TEST(ActivationPolicyTest, RegularWhileAnythingShowsElseTheTrayWhenBothSettingsAreOn) {
  EXPECT_EQ(activation_policy(true, false, true, true), ActivationPolicy::regular);
  EXPECT_EQ(activation_policy(false, true, true, true), ActivationPolicy::regular);
  EXPECT_EQ(activation_policy(false, false, true, true), ActivationPolicy::accessory);
  EXPECT_EQ(activation_policy(false, false, false, true), ActivationPolicy::regular);
  EXPECT_EQ(activation_policy(false, false, true, false), ActivationPolicy::regular);
}

TEST_F(AppFixture, HidingThePrimaryWindowLeavesATrayApplicationShowingItMakesItRegular) {
  launch();
  EXPECT_EQ(app->activation_policy(), ActivationPolicy::regular);
  EXPECT_FALSE(app->window_controller_should_close(*app->primary_window()));
  EXPECT_EQ(app->activation_policy(), ActivationPolicy::accessory);
  app->show_main_window();
  EXPECT_EQ(app->activation_policy(), ActivationPolicy::regular);
}

}  // namespace
}  // namespace quillet
