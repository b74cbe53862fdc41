/*
 * Plays the web engine against a WebContentController and checks what the controller does with the
 * view, the browser, the alerts and the dialogs. The fixture builds and starts a controller over
 * fakes, keeps the view it made, and the tests call that view's event callbacks in the order of a
 * real load: started, then committed or failed, then finished. Outcomes are read from the answers,
 * from the records the fakes keep and from the controller's own state. Time moves only when a test
 * advances the manual loop, so timer limits can be checked to the millisecond.
 */
#include "quillet/window/web_content_controller.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/fake_alerts.h"
#include "testing/fake_desktop.h"
#include "testing/manual_loop.h"

namespace quillet {
namespace {

using platform::NavigationAnswer;
using namespace platform::testing;
using namespace std::chrono_literals;

// Serves both as an origin to compare and as the prefix of addresses; tests add the slash
// themselves, so the text must stay without a trailing one.
const std::string kApp = OriginRules::production().description();

struct ContentFixture : ::testing::Test {
  ManualLoop loop;
  FakeWebEngine engine;
  FakeNetworkMonitor network;
  FakeUriOpener opener;
  FakeAlerts alerts;
  FakeDialogs dialogs;
  FakeDesktopSettings desktop;
  std::vector<std::string> logs;
  // Declared after the loop and the fakes it is built on: members are destroyed in reverse order,
  // so the controller goes before them.
  std::unique_ptr<WebContentController> content;
  // Not owned here. SetUp takes it from the engine's newest view, so after a second SetUp it
  // points at the new controller's view.
  FakeWebView* view = nullptr;
  int reveals = 0;
  std::vector<std::string> urlChanges;

  // Table tests also call this by hand for a fresh controller and view in each case. It does not
  // reset the fakes, the logs, the reveal count or the recorded addresses; a test that counts
  // those across cases must clear them or compare with an earlier count.
  void SetUp() override {
    BridgeHostOptions bridge{OriginRules(*WebOrigin::from_string(kApp), false)};
    bridge.log = [](std::string_view) {};
    WebContentServices services{loop, network, opener, alerts, dialogs, desktop,
                                [this](std::string_view l) { logs.emplace_back(l); }};
    content = std::make_unique<WebContentController>(engine, services, bridge, WebViewLook{},
                                                     *Url::parse(std::string(kApp) + "/"));
    view = engine.views.back();
    // Both hooks are in place before start, so nothing that happens during the first load can go
    // uncounted.
    content->onReveal = [this] { ++reveals; };
    content->onUrlChange = [this](const Url& u) { urlChanges.push_back(u.text()); };
    content->start(std::nullopt);
  }
  const platform::WebViewEvents& ev() { return view->events(); }
  // Asks about a main-frame action. The check for a subframe builds its NavigationAction itself,
  // because the second field is fixed to true here.
  NavigationAnswer action(const std::string& url, bool new_window = false, std::string referrer = "") {
    return ev().decideNavigation(platform::NavigationAction{url, true, new_window, true, std::move(referrer)});
  }
  // With the defaults the response is showable HTML without a disposition, so only the address and
  // the frame decide the answer.
  NavigationAnswer response(const std::string& url, bool main, std::optional<std::string> disposition = {},
                            bool can_show = true) {
    return ev().decideResponse(platform::NavigationResponse{url, "text/html", disposition, can_show, main});
  }
  // Stops short of loadFinished, because the reveal timers and the offline view react to the
  // finish; tests that need it send it themselves.
  void commit(const std::string& url) {
    ev().loadStarted();
    ev().loadCommitted(url);
  }
  // Connects the bridge as the page would. Call it after commit, since a commit drops the
  // connection, and the loop must run before the connection is relied on.
  void hello() {
    view->postText(kApp, R"({"v":1,"type":"hello","payload":{"bridge":1}})");
    loop.runUntilIdle();
  }
};

TEST_F(ContentFixture, LoadsTheInitialAddressHidden) {
  EXPECT_EQ(view->loads, std::vector<std::string>{std::string(kApp) + "/"});
  EXPECT_EQ(view->opacity, 0);
}

// The order of the checks matters: the opener's record grows through the test, and the commit
// halfway changes the answers for local pages.
TEST_F(ContentFixture, NavigationActionsAndResponses) {
  // Decided at the action: the same for either frame.
  EXPECT_EQ(action(std::string(kApp) + "/notes"), NavigationAnswer::allow);
  // Nothing has committed yet, so the main frame may still take a blank or data page; the same
  // addresses get a narrower answer after the commit below.
  EXPECT_EQ(action("about:blank"), NavigationAnswer::allow);
  EXPECT_EQ(action("data:text/html,hi"), NavigationAnswer::allow);
  // The data address with raw angle brackets and a space is refused although the plain one above
  // passes, and about:config is refused although about:blank passes. None of these reaches the
  // opener, whose record below holds the mail address alone.
  for (const char* bad : {"javascript:alert(1)", "file:///etc/passwd", "quillet-help://video/a", "about:config",
                          "data:text/html,<p>a b</p>", "%"}) {
    EXPECT_EQ(action(bad), NavigationAnswer::cancel) << bad;
  }
  EXPECT_EQ(action("mailto:a@b.test"), NavigationAnswer::cancel);
  EXPECT_EQ(opener.opened, std::vector<std::string>{"mailto:a@b.test"});
  // Another site: left to the response, which names the frame.
  EXPECT_EQ(action("https://other.test/x"), NavigationAnswer::allow);
  // In a subframe the other site simply loads, so the opener still holds one entry. The same
  // response in the main frame is cancelled and becomes the second entry.
  EXPECT_EQ(response("https://other.test/x", false), NavigationAnswer::allow);
  EXPECT_EQ(opener.opened.size(), 1u);
  EXPECT_EQ(response("https://other.test/x", true), NavigationAnswer::cancel);
  EXPECT_EQ(opener.opened.back(), "https://other.test/x");
  // A page made from a blob: the application's own stays anywhere, another site's only in a
  // subframe; neither goes to the browser.
  const std::string own = "blob:" + std::string(kApp) + "/6d1c", theirs = "blob:https://other.test/6d1c";
  // Two at this point: the mail address and the other site. Comparing with it later proves that no
  // blob or local page was handed over.
  const size_t opened = opener.opened.size();
  EXPECT_EQ(action(own), NavigationAnswer::allow);
  EXPECT_EQ(response(own, true), NavigationAnswer::allow);
  EXPECT_EQ(action(theirs), NavigationAnswer::allowInSubframes);
  EXPECT_EQ(response(theirs, false), NavigationAnswer::allow);
  EXPECT_EQ(response(theirs, true), NavigationAnswer::cancel);
  EXPECT_EQ(opener.opened.size(), opened);
  // Once the application's page shows, a local page that names no maker stays out of the main
  // frame: at the action, which allows it in subframes only, and at its response where it has
  // one. Subframes keep both.
  EXPECT_EQ(response("data:text/html,hi", true), NavigationAnswer::allow);  // a new window's first page
  commit(std::string(kApp) + "/");
  EXPECT_EQ(action("about:blank"), NavigationAnswer::allowInSubframes);
  EXPECT_EQ(ev().decideNavigation(platform::NavigationAction{"about:srcdoc", false}), NavigationAnswer::allow);
  // The blank page is matched as a whole: a fragment is enough to turn "subframes only" into a
  // refusal.
  EXPECT_EQ(action("about:blank#x"), NavigationAnswer::cancel);
  EXPECT_EQ(action("data:text/html,hi"), NavigationAnswer::allowInSubframes);
  EXPECT_EQ(response("data:text/html,hi", false), NavigationAnswer::allow);
  EXPECT_EQ(response("data:text/html,hi", true), NavigationAnswer::cancel);
  EXPECT_EQ(response(own, true), NavigationAnswer::allow);
  EXPECT_EQ(response(theirs, true), NavigationAnswer::cancel);
  EXPECT_EQ(opener.opened.size(), opened);
  // Downloads.
  EXPECT_EQ(response(std::string(kApp) + "/f", true, "ATTACHMENT; filename=a.txt"), NavigationAnswer::download);
  // The disposition's type is compared without regard to case, as the capitals above show, and
  // "inline" does not force a download. Content the view can't show is downloaded even in a
  // subframe and without a disposition.
  EXPECT_EQ(response(std::string(kApp) + "/f", true, "inline"), NavigationAnswer::allow);
  EXPECT_EQ(response(std::string(kApp) + "/f", false, std::nullopt, false), NavigationAnswer::download);
  EXPECT_EQ(response("data:text/html,<p>a b</p>", true), NavigationAnswer::cancel);
  EXPECT_EQ(opener.opened.size(), 2u);
}

TEST_F(ContentFixture, NewWindowsNeverOpenAWindow) {
  // The application's own frames bring its addresses into the view; another frame's request,
  // or one that names no frame, goes to the browser.
  EXPECT_EQ(action(std::string(kApp) + "/n", true, std::string(kApp) + "/notes?q=1"), NavigationAnswer::cancel);
  EXPECT_EQ(view->loads.back(), std::string(kApp) + "/n");
  // Another site, another site on its own port, and no referrer at all: each sends the
  // application's address to the browser, which gives the three equal entries expected below.
  for (const char* other : {"https://other.test/", "https://other.test:8443/a", ""}) {
    EXPECT_EQ(action(std::string(kApp) + "/m", true, other), NavigationAnswer::cancel) << other;
  }
  EXPECT_EQ(action("https://other.test/", true, std::string(kApp) + "/"), NavigationAnswer::cancel);
  // Even the application's own frame can't get these opened: they appear neither in the opener's
  // record nor among the view's loads.
  for (const char* bad : {"javascript:alert(1)", "file:///x", "quillet-help://video/a", "%", ""}) {
    EXPECT_EQ(action(bad, true, std::string(kApp) + "/"), NavigationAnswer::cancel);
  }
  const std::string m = std::string(kApp) + "/m";
  EXPECT_EQ(opener.opened, (std::vector<std::string>{m, m, m, "https://other.test/"}));
  // The initial address and "/n"; every other request left the view alone.
  EXPECT_EQ(view->loads.size(), 2u);
}

TEST_F(ContentFixture, CommitsOfTheAppOriginOnly) {
  // Three commits but one report: only the first is at the application's origin.
  commit(std::string(kApp) + "/day/2024-01-02");
  commit("https://other.test/");
  commit("data:text/html,<p>a b</p>");
  EXPECT_EQ(urlChanges, std::vector<std::string>{std::string(kApp) + "/day/2024-01-02"});
}

TEST_F(ContentFixture, RevealTimersAndReady) {
  commit(std::string(kApp) + "/");
  ev().loadFinished();
  // Without a hello the wait after the finish is 600 ms, so it must still be hidden at 599 and
  // shown one millisecond later.
  loop.advance(599ms);
  EXPECT_EQ(reveals, 0);
  loop.advance(1ms);
  EXPECT_EQ(reveals, 1);
  EXPECT_EQ(view->opacity, 1);
  EXPECT_DOUBLE_EQ(view->fadeSeconds, 0.18);

  // A connected page gets 3 s; "ready" before reveals at once and the timer does nothing.
  content->showOffline(OfflineReason::no_answer, std::nullopt);
  // Reset after showOffline, so that a reveal caused by the offline view is not counted as one of
  // the retried page.
  reveals = 0;
  desktop.animations = false;
  content->retry();
  commit(std::string(kApp) + "/");
  // The hello comes before the finish, so the longer wait applies: at 2999 ms the page is still
  // hidden, where an unconnected one would have shown at 600.
  hello();
  ev().loadFinished();
  loop.advance(2999ms);
  EXPECT_EQ(reveals, 0);
  content->reveal();
  EXPECT_EQ(reveals, 1);
  // With the desktop's animations off the page appears without the 0.18 s fade seen above.
  EXPECT_EQ(view->fadeSeconds, 0);
  // Runs well past the 3 s mark; a timer that survived the early reveal would raise the count to
  // 2.
  loop.advance(10s);
  EXPECT_EQ(reveals, 1);
}

TEST_F(ContentFixture, TheBridgeDisconnectsWhenANewDocumentCommits) {
  commit(std::string(kApp) + "/");
  hello();
  ASSERT_TRUE(content->bridge().connected());
  ev().loadStarted();
  EXPECT_TRUE(content->bridge().connected());  // the old document still runs
  ev().loadCommitted(std::string(kApp) + "/next");
  EXPECT_FALSE(content->bridge().connected());
}

// A main-frame navigation to another site, reachable or not, in time or not, goes to the
// browser once and leaves the connected app page as it was.
TEST_F(ContentFixture, RegressionAnotherSiteNeverDisturbsTheAppPage) {
  const std::string away = "https://other.test/away";
  struct Case {
    const char* name;
    std::function<void(ContentFixture&)> then;  // after the load started
  } cases[] = {
      {"reachable",
       [&](ContentFixture& f) {
         EXPECT_EQ(f.response(away, true), NavigationAnswer::cancel);
         // The cancelled response is followed by a failure for the same address. The response has
         // already sent it to the browser, so this must not send it again.
         f.ev().loadFailed({"WebKitPolicyError", 102, "", away}, true);
       }},
      {"unreachable", [&](ContentFixture& f) { f.ev().loadFailed({"g-resolver-error-quark", 0, "", away}, true); }},
      {"refused", [&](ContentFixture& f) { f.ev().loadFailed({"g-io-error-quark", 39, "", away}, true); }},
      {"no answer in time",
       [&](ContentFixture& f) {
         // The time-out stops the view, and the failure after it is the echo of that stop, not a
         // second reason to open the address.
         f.loop.advance(WebContentController::kLoadTimeout);
         EXPECT_EQ(f.view->stops, 1);
         f.ev().loadFailed({"WebKitNetworkError", 302, "", away}, true);
       }},
  };
  for (const auto& c : cases) {
    SetUp();
    // The opener outlives the controller, so the address from the previous case would otherwise
    // still be counted.
    opener.opened.clear();
    commit(std::string(kApp) + "/");
    hello();
    ev().loadFinished();
    // A connected page waits this long after its finish; each case must start from a revealed page
    // to show that it stays so.
    loop.advance(WebContentController::kRevealConnected);
    ASSERT_TRUE(content->revealed());
    EXPECT_EQ(action(away), NavigationAnswer::allow);  // the frame is named at the response
    // Set before the start is signalled, so that the view already names the address being loaded
    // when the load timer begins.
    view->url = away;
    ev().loadStarted();
    c.then(*this);
    // Twice the limit, so a load timer left running would show up as a second opening or as the
    // offline view.
    loop.advance(WebContentController::kLoadTimeout * 2);
    EXPECT_EQ(opener.opened, std::vector<std::string>{away}) << c.name;
    EXPECT_TRUE(content->bridge().connected()) << c.name;
    EXPECT_FALSE(content->offlineView().shown()) << c.name;
    EXPECT_TRUE(content->revealed()) << c.name;
    EXPECT_EQ(content->committedUrl(), std::string(kApp) + "/") << c.name;
  }
  // The application's own address failing before commit is still offline.
  ev().loadStarted();
  ev().loadFailed({"g-io-error-quark", 39, "", std::string(kApp) + "/x"}, true);
  EXPECT_TRUE(content->offlineView().shown());
  // Still the one entry of the last case: the application's own address is not handed to the
  // browser when it fails.
  EXPECT_EQ(opener.opened.size(), 1u);
}

TEST_F(ContentFixture, FailuresShowTheOfflineViewWithTheirText) {
  struct Case {
    platform::LoadFailure failure;
    bool beforeCommit;
    bool networkUp;
    std::optional<std::string> text;  // none: no offline view
  } cases[] = {
      {{"WebKitNetworkError", 302, "", ""}, true, true, std::nullopt},
      {{"g-io-error-quark", 19, "", ""}, true, true, std::nullopt},
      {{"WebKitPolicyError", 102, "", ""}, true, true, std::nullopt},
      {{"g-io-error-quark", 39, "", kApp + "/a"}, true, true, std::string(offlineText(OfflineReason::no_answer))},
      {{"g-resolver-error-quark", 0, "", ""}, true, false, std::string(offlineText(OfflineReason::not_connected))},
      {{"WebKitNetworkError", 300, "", ""}, false, false, std::string(offlineText(OfflineReason::not_connected))},
      {{"WebKitPolicyError", 100, "", ""}, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SetUp();
    // Changed after the controller has started, so the text has to follow the network's later
    // state and not the one at start.
    network.available = c.networkUp;
    commit(std::string(kApp) + "/");
    ev().loadFailed(c.failure, c.beforeCommit);
    ev().loadFinished();  // always follows a failure; hides nothing
    EXPECT_EQ(content->offlineView().shown(), c.text.has_value()) << c.failure.domain << c.failure.code;
    if (c.text) {
      EXPECT_EQ(content->offlineView().text(), *c.text);
    }
  }
}

// A person reads the log: a common error says what went wrong, keeping its domain and code.
TEST_F(ContentFixture, AFailedLoadIsLoggedInWords) {
  // Compares whole lines, so any change to the wording or the punctuation of a log message fails
  // the test.
  auto logged = [&](const std::string& line) { return std::find(logs.begin(), logs.end(), line) != logs.end(); };
  ev().loadStarted();
  ev().loadFailed({"g-resolver-error-quark", 0, "", std::string(kApp) + "/x"}, true);
  EXPECT_TRUE(logged("Load failed: the server's name could not be resolved (g-resolver-error-quark 0)"));
  ev().loadStarted();
  ev().loadFailed({"WebKitNetworkError", 300, "", std::string(kApp) + "/x"}, true);
  // An error without wording of its own falls back to the bare domain and code.
  EXPECT_TRUE(logged("Load failed: WebKitNetworkError 300"));
}

TEST_F(ContentFixture, OfflineViewRetriesOnEveryReportOfAUsableNetwork) {
  ev().loadStarted();
  ev().loadFailed({"g-io-error-quark", 39, "", std::string(kApp) + "/x"}, true);
  ASSERT_TRUE(content->offlineView().shown());
  // The page had never been revealed, and the offline view would be invisible behind that, so
  // showing it counts as a reveal.
  EXPECT_EQ(reveals, 1);
  EXPECT_TRUE(content->watchingNetwork());
  // The fake returns whether anyone is watching. An unusable network is heard but causes no retry,
  // so the loads stay at the initial one and the watch goes on.
  EXPECT_TRUE(network.report(false));
  loop.runUntilIdle();
  EXPECT_EQ(view->loads.size(), 1u);
  network.report(true);
  loop.runUntilIdle();
  ASSERT_EQ(view->loads.size(), 2u);
  // The retry goes to the address that failed, not to the one the controller was created with.
  EXPECT_EQ(view->loads.back(), std::string(kApp) + "/x");
  EXPECT_FALSE(content->offlineView().shown());
  EXPECT_FALSE(network.report(true));  // the watch ended with the retry

  // The button retries too, and a finished load hides the view and ends the watch.
  content->showOffline(OfflineReason::not_connected, std::nullopt);
  content->offlineView().retryClicked();
  // The initial load, the retry by the network and the retry by the button.
  EXPECT_EQ(view->loads.size(), 3u);
  content->showOffline(OfflineReason::not_connected, std::nullopt);
  commit(std::string(kApp) + "/x");
  ev().loadFinished();
  EXPECT_FALSE(content->offlineView().shown());
  EXPECT_FALSE(content->watchingNetwork());
}

TEST_F(ContentFixture, ALoadWithoutCommitTimesOutAfterSixtySeconds) {
  view->url = std::string(kApp) + "/slow";
  ev().loadStarted();
  loop.advance(59s);
  EXPECT_FALSE(content->offlineView().shown());
  loop.advance(1s);
  EXPECT_EQ(view->stops, 1);
  ASSERT_TRUE(content->offlineView().shown());
  EXPECT_EQ(content->offlineView().text(), offlineText(OfflineReason::no_answer));
  // This kind of failure shows no offline view by itself. Arriving after the time-out's stop, it
  // and the finish must not take away the view already shown.
  ev().loadFailed({"WebKitNetworkError", 302, "", ""}, true);
  ev().loadFinished();
  EXPECT_TRUE(content->offlineView().shown());

  // A committed load is not timed.
  content->retry();
  commit(std::string(kApp) + "/slow");
  // Twice the limit; the commit must have ended the timer that the load started.
  loop.advance(120s);
  EXPECT_FALSE(content->offlineView().shown());
}

// Ends are counted over the last 30 s. They come at 0, 20, 31 and 31 s: at the third the first has
// dropped out, leaving two, so the view reloads; the fourth makes three within the window (20, 31,
// 31), so the offline view appears instead of another reload.
TEST_F(ContentFixture, RegressionProcessThatKeepsEndingShowsTheOfflineView) {
  commit(std::string(kApp) + "/");
  ev().webProcessEnded();
  loop.advance(20s);
  ev().webProcessEnded();
  EXPECT_EQ(view->reloads, 2);
  loop.advance(11s);  // the first end is now over 30 s old
  ev().webProcessEnded();
  EXPECT_EQ(view->reloads, 3);
  EXPECT_FALSE(content->offlineView().shown());
  ev().webProcessEnded();
  EXPECT_EQ(view->reloads, 3);
  EXPECT_TRUE(content->offlineView().shown());
}

TEST_F(ContentFixture, MicrophoneOnlyForTheAppPage) {
  std::vector<bool> answers;
  auto ask = [&](bool audio, bool video) {
    // Answers are compared without running the loop, so each request must be answered before the
    // call returns.
    ev().mediaPermission({audio, video}, [&](bool a) { answers.push_back(a); });
  };
  ask(true, false);  // nothing committed yet
  commit(std::string(kApp) + "/");
  ask(true, false);
  ask(false, true);
  ask(true, true);
  commit("https://other.test/");
  ask(true, false);
  // In order: before any commit, sound alone on the application's page, picture alone, both, and
  // sound after another site committed. Asking for the picture spoils even a request that includes
  // sound.
  EXPECT_EQ(answers, (std::vector<bool>{false, true, false, false, false}));
  EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(ContentFixture, RegressionScriptDialogsAndFilesOnlyForTheAppPage) {
  using Kind = platform::ScriptDialog::Kind;
  std::vector<platform::ScriptDialogAnswer> answers;
  auto ask = [&](Kind k) { ev().scriptDialog({k, "m", "d"}, [&](platform::ScriptDialogAnswer a) { answers.push_back(a); }); };
  commit("https://other.test/");
  ask(Kind::confirm);
  ask(Kind::prompt);
  // Each dialog must be answered even when it is refused, and at once: the page gets "not
  // confirmed" or no text while no alert is shown.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_FALSE(answers[0].confirmed);
  EXPECT_FALSE(answers[1].text);
  EXPECT_TRUE(alerts.shown.empty());
  bool files_refused = false;
  ev().chooseFiles({true}, [&](auto paths) { files_refused = !paths; });
  EXPECT_TRUE(files_refused);
  EXPECT_TRUE(dialogs.opens.empty());

  commit(std::string(kApp) + "/");
  ask(Kind::alert);
  ask(Kind::confirm);
  ASSERT_EQ(alerts.shown.size(), 2u);
  // The alert's headline is the application's name and the page's words go below it, so a page
  // can't choose the headline.
  EXPECT_EQ(alerts.shown[0].alert.message, "Quillet");
  EXPECT_EQ(alerts.shown[0].alert.informative, "m");
  // Escape maps to the second button, the same one whose press below leaves the question
  // unconfirmed.
  EXPECT_EQ(alerts.shown[1].alert.escapeButton, 1u);
  alerts.press(0);
  alerts.press(1);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_FALSE(answers[3].confirmed);
  ask(Kind::prompt);
  ASSERT_EQ(dialogs.prompts.size(), 1u);
  EXPECT_EQ(dialogs.prompts[0].defaultText, "d");
  dialogs.prompts[0].done(std::nullopt);
  EXPECT_FALSE(answers.back().text.has_value());
  ask(Kind::prompt);
  // An empty text that was accepted must stay distinct from a cancelled prompt: the first gives an
  // empty string, the second no value.
  dialogs.prompts[1].done(std::string());
  EXPECT_EQ(answers.back().text, std::string());

  std::optional<std::vector<std::string>> chosen;
  ev().chooseFiles({true, platform::FrameOrigin{true, kApp}}, [&](auto paths) { chosen = paths; });
  ASSERT_EQ(dialogs.opens.size(), 1u);
  EXPECT_EQ(dialogs.opens[0].request.message, "Choose a file to add to Quillet");
  EXPECT_TRUE(dialogs.opens[0].request.multiple);
  dialogs.opens[0].done(std::vector<std::filesystem::path>{"/tmp/a", "/tmp/b"});
  EXPECT_EQ(chosen, (std::vector<std::string>{"/tmp/a", "/tmp/b"}));
}

// Files only for the user's action in the application's own main frame; the microphone
// never for a capture of the screen.
TEST_F(ContentFixture, RegressionFileChoosersAndTheScreenByFrame) {
  commit(std::string(kApp) + "/");
  struct Case {
    std::optional<platform::FrameOrigin> acted;
    bool offered;
  } cases[] = {
      {platform::FrameOrigin{true, kApp}, true},
      {std::nullopt, false},
      {platform::FrameOrigin{false, kApp}, false},
      {platform::FrameOrigin{false, "https://other.test"}, false},
      {platform::FrameOrigin{true, "https://other.test"}, false},
      {platform::FrameOrigin{true, "null"}, false},
  };
  for (const auto& c : cases) {
    // The record of opened dialogs grows over the cases, so each one looks only at the difference.
    const size_t before = dialogs.opens.size();
    bool refused = false;
    ev().chooseFiles({false, c.acted}, [&](auto paths) { refused = !paths; });
    EXPECT_EQ(dialogs.opens.size() - before, c.offered ? 1u : 0u) << (c.acted ? c.acted->origin : "none");
    // A refusal is answered at once with no paths. An offered chooser stays open here, since the
    // test never finishes its dialog, so its callback has not run.
    EXPECT_EQ(refused, !c.offered);
  }
  std::vector<bool> answers;
  for (platform::MediaRequest r : {platform::MediaRequest{true, false, false}, platform::MediaRequest{true, false, true},
                                   platform::MediaRequest{false, false, true}}) {
    ev().mediaPermission(r, [&](bool a) { answers.push_back(a); });
  }
  // The second request asks for sound like the first, yet the screen flag alone turns it down.
  EXPECT_EQ(answers, (std::vector<bool>{true, false, false}));
}

TEST_F(ContentFixture, DownloadsAskWhereAndReportBreaks) {
  desktop.downloads = "/home/u/Downloads";
  std::vector<std::optional<std::string>> answers;
  // Only the last part of a suggested name is kept, so "../../etc/passwd" becomes "passwd" and
  // can't steer the folder. From ".." no usable name remains, and "download" takes its place.
  for (const char* name : {"../../etc/passwd", "a/b.txt", "..", "plain.pdf"}) {
    ev().downloadDestination(answers.size() + 1, name, [&](std::optional<std::string> p) { answers.push_back(p); });
  }
  ASSERT_EQ(dialogs.saves.size(), 4u);
  EXPECT_EQ(dialogs.saves[0].request.suggestedName, "passwd");
  EXPECT_EQ(dialogs.saves[1].request.suggestedName, "b.txt");
  EXPECT_EQ(dialogs.saves[2].request.suggestedName, "download");
  EXPECT_EQ(dialogs.saves[3].request.suggestedName, "plain.pdf");
  EXPECT_EQ(dialogs.saves[0].request.folder, desktop.downloads);
  dialogs.saves[0].done(std::filesystem::path("/tmp/x"));
  dialogs.saves[1].done(std::nullopt);
  // Only the two finished dialogs have answered: a chosen path comes back as text, a dismissed
  // dialog as no value.
  EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{"/tmp/x", std::nullopt}));
  ev().downloadFailed(1, "Connection reset");
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].alert.message, "The download didn't finish");
  EXPECT_EQ(alerts.shown[0].alert.informative, "Connection reset");
  EXPECT_EQ(alerts.shown[0].alert.style, platform::Alert::Style::warning);
}

TEST_F(ContentFixture, TheBarStartsWithTheCurrentProgress) {
  BridgeHostOptions bridge{OriginRules(*WebOrigin::from_string(kApp), false)};
  WebContentServices services{loop, network, opener, alerts, dialogs, desktop, [](std::string_view) {}};
  WebContentController other(engine, services, bridge, WebViewLook{}, *Url::parse(kApp));
  // The fixture's controller was started without a progress value and shows no bar; this one gets
  // a quarter and must show it from the start, though both share one engine.
  other.start(0.25);
  EXPECT_TRUE(other.modelBar().shown());
  EXPECT_FALSE(content->modelBar().shown());
}

}  // namespace
}  // namespace quillet
