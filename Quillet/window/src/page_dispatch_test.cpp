/*
 * Runs a real PageDispatch against in-memory fakes and checks which of them a page's message
 * reaches, and with what values. One-way messages enter through bridgeHostDidReceive; requests
 * enter through bridgeHostHandle and are answered as JSON through a ManualLoop, which has to run
 * before the answer can be read. FakeWindows ties a page's host to its window, and a host left out
 * of that map plays a page without one. Order counts in the capture tests, since a report is
 * judged against the capture that earlier reports left behind.
 */
#include "quillet/window/page_dispatch.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/fake_alerts.h"
#include "testing/manual_loop.h"

namespace quillet {
namespace {

using platform::testing::FakeAlerts;
using platform::testing::ManualLoop;

// Counts plain calls and keeps what it was given in arrival order, so a test can tell a repeated
// call from a single one and a call to the wrong window from none.
struct FakeWindow : PageWindow {
  int reveals = 0, drags = 0, doubleClicks = 0;
  std::vector<PageState> states;
  std::vector<std::vector<PageCommand>> commands;
  // Starts as a text that differs from the empty subtitle, so reading "" later proves that
  // setSubtitle was called with an empty text and not that the window was skipped.
  std::string subtitle = "(unset)";
  void* parent = nullptr;
  void reveal() override { ++reveals; }
  void applyState(const PageState& state) override { states.push_back(state); }
  void applyCommands(const std::vector<PageCommand>& c) override { commands.push_back(c); }
  void dragWindow() override { ++drags; }
  void titlebarDoubleClicked() override { ++doubleClicks; }
  void setSubtitle(std::string_view s) override { subtitle = s; }
  void* alertParent() override { return parent; }
};

// The lookup by host, the list of windows and the active window are separate fields, so a test can
// change one without the others. The pointers are borrowed from the fixture.
struct FakeWindows : PageWindows {
  std::map<const BridgeHost*, FakeWindow*> byHost;
  std::vector<PageWindow*> windows;
  PageWindow* activeWindow = nullptr;
  bool primary = true;
  int menuUpdates = 0;
  std::vector<std::vector<PageCommand>> menuCommands;
  // Looks the host up by address; a host that was never entered gives null, which is how a page
  // without a window appears to the dispatch.
  PageWindow* windowFor(const BridgeHost& host) override {
    auto found = byHost.find(&host);
    return found == byHost.end() ? nullptr : found->second;
  }
  std::vector<PageWindow*> all() override { return windows; }
  PageWindow* active() override { return activeWindow; }
  bool hasPrimary() override { return primary; }
  void updateMenuItems() override { ++menuUpdates; }
  // Kept apart from FakeWindow::commands, so a test can see that commands of the active window
  // arrive in both places and those of another window only in its own.
  void applyMenuCommands(const std::vector<PageCommand>& c) override { menuCommands.push_back(c); }
};

// One entry per update: an unchanged size shows that an ignored report did not touch the pill.
struct FakePill : CaptureReportPill {
  std::vector<RecordingState::Phase> phases;
  void update(const RecordingState& state) override { phases.push_back(state.phase); }
};

struct FakeCallEnds : CallEndMonitoring {
  int starts = 0, resets = 0;
  void start() override { ++starts; }
  void stopAndReset() override { ++resets; }
};

struct FakeNotifier : PageNotifier {
  std::vector<PageNotification> posted;
  void notify(const PageNotification& n) override { posted.push_back(n); }
};

struct FakeCapture : CaptureEvents {
  std::vector<std::string> events;
  void handleEvent(const BridgeMessage& event, BridgeHost&) override { events.push_back(event.type); }
};

// Records what the tray item and the badge were told, with whether a capture ran then.
struct FakeIndicators : StatusIndicators {
  // Must be set before the first captureStateChanged, because calling an empty std::function
  // throws.
  std::function<bool()> capturing;
  std::vector<bool> captureChanges;
  std::vector<std::optional<int64_t>> counts;
  // Asks for the state during the call instead of being told it, so a notice sent before the
  // report was stored would record the old value.
  void captureStateChanged() override { captureChanges.push_back(capturing()); }
  void pageBadgeCount(std::optional<int64_t> count) override { counts.push_back(count); }
};

// Takes exactly one request type. The type is logged before it is compared, so a request that is
// passed on shows up too, and the logs of several services together reveal the order in which they
// were asked.
struct FakeService : PageRequestService {
  std::string takes;
  std::vector<std::string> asked;
  bool handleRequest(const BridgeMessage& request, BridgeHost&, PageWindow*, const BridgeReply& reply) override {
    asked.push_back(request.type);
    // False tells the dispatch to try the next service; nothing has been sent on the reply by
    // then.
    if (request.type != takes) return false;
    reply.send({{"by", takes}});
    return true;
  }
};

// Without an id this is a one-way event; request() and the confirmation test pass one, since they
// expect an answer.
BridgeMessage message(std::string type, Object payload = {}, std::optional<std::string> id = std::nullopt) {
  BridgeMessage m;
  m.type = std::move(type);
  m.payload = std::move(payload);
  m.id = std::move(id);
  return m;
}

class PageDispatchTest : public ::testing::Test {
 protected:
  PageDispatchTest() {
    // loneHost is left out on purpose: windowFor gives null for it.
    windows.byHost = {{&mainHost, &mainWindow}, {&extraHost, &extraWindow}};
    windows.windows = {&mainWindow, &extraWindow};
    windows.activeWindow = &mainWindow;
    PageDispatchParts parts;
    parts.windows = &windows;
    parts.pill = &pill;
    parts.callEnds = &callEnds;
    parts.notifier = &notifier;
    parts.capture = &capture;
    parts.alerts = &alerts;
    parts.status = &indicators;
    // The order matters: RequestsGoToTheirHandlersInOrder relies on ai being asked first and
    // meeting last.
    parts.requestServices = {&ai, &signIn, &meeting};
    parts.sendAppearance = [this](BridgeHost& host) { appearanceTo.push_back(&host); };
    parts.showContextMenu = [this](const BridgeMessage&, BridgeHost&, BridgeReply reply) {
      reply.send({{"id", nullptr}});
    };
    parts.openExternal = [this](const Url& url) { opened.push_back(url.text()); };
    // Reads the field at each call, so a test can switch help on after the dispatch has been
    // built.
    parts.helpPresent = [this] { return help; };
    parts.helpBundle = [] { return Object{{"topics", Array{}}}; };
    dispatch = std::make_unique<PageDispatch>(std::move(parts));
    // Set after the dispatch exists, because the lambda goes through the dispatch pointer whenever
    // the tray is told of a change.
    indicators.capturing = [this] { return dispatch->capturing(); };
    ai.takes = "localAI.complete";
    signIn.takes = "signIn.provider";
    meeting.takes = "audio.start";
  }

  void event(BridgeHost& host, std::string type, Object payload = {}) {
    dispatch->bridgeHostDidReceive(host, message(std::move(type), std::move(payload)));
  }
  // A pause is a flag beside the state, not a state of its own: a paused meeting is reported as
  // "recording" with paused true.
  void report(BridgeHost& host, std::string phase, bool paused = false) {
    event(host, "recording", {{"state", std::move(phase)}, {"paused", paused}});
  }

  // The answer to a request, once the loop has run.
  std::optional<Value> request(BridgeHost& host, std::string type, Object payload = {}) {
    // Stays empty if no answer comes. An answer without JSON becomes a default Value instead, so
    // the two cases can be told apart.
    std::optional<Value> answer;
    dispatch->bridgeHostHandle(host, message(std::move(type), std::move(payload), "r1"),
                                 BridgeReply(loop, "r1", [&answer](std::optional<std::string> json) {
                                   answer = json ? parse_json_text(*json) : std::optional<Value>(Value());
                                 }));
    // The callback writes to the local answer by reference, so the loop has to deliver it before
    // this method returns.
    loop.runUntilIdle();
    return answer;
  }

  ManualLoop loop;
  BridgeHostOptions options{OriginRules(*WebOrigin::from_string("https://app.example"), false)};
  BridgeHost mainHost{loop, options}, extraHost{loop, options}, loneHost{loop, options};
  FakeWindow mainWindow, extraWindow;
  FakeWindows windows;
  FakePill pill;
  FakeCallEnds callEnds;
  FakeNotifier notifier;
  FakeCapture capture;
  FakeAlerts alerts;
  FakeIndicators indicators;
  FakeService ai, signIn, meeting;
  bool help = false;
  std::vector<BridgeHost*> appearanceTo;
  std::vector<std::string> opened;
  // Declared last and therefore destroyed first, while the fakes its parts point to still exist.
  std::unique_ptr<PageDispatch> dispatch;
};

TEST_F(PageDispatchTest, WindowEventsNeedThePagesWindow) {
  event(mainHost, "hello");
  // The appearance goes back to the very host that said hello.
  EXPECT_EQ(appearanceTo, std::vector<BridgeHost*>{&mainHost});
  event(mainHost, "ready");
  event(mainHost, "window.drag");
  event(mainHost, "window.doubleClick");
  event(mainHost, "state", {{"title", "Notes"}});
  EXPECT_EQ(mainWindow.reveals, 1);
  EXPECT_EQ(mainWindow.drags, 1);
  EXPECT_EQ(mainWindow.doubleClicks, 1);
  ASSERT_EQ(mainWindow.states.size(), 1u);
  EXPECT_EQ(mainWindow.states[0].title, "Notes");
  // This stays at 1 after the two commands events below as well: they reach the menu through
  // applyMenuCommands, not through updateMenuItems.
  EXPECT_EQ(windows.menuUpdates, 1);

  Object items{{"items", Array{Object{{"id", "go.today"}, {"title", "Today"}}}}};
  event(mainHost, "commands", items);  // the active window: the menu follows
  event(extraHost, "commands", items);  // another window keeps its commands to itself
  EXPECT_EQ(mainWindow.commands.size(), 1u);
  EXPECT_EQ(extraWindow.commands.size(), 1u);
  EXPECT_EQ(windows.menuCommands.size(), 1u);

  // A page whose window has closed changes nothing.
  for (const char* type : {"ready", "state", "commands", "window.drag", "window.doubleClick"}) event(loneHost, type);
  // Summed over both windows, so an event from loneHost that landed on either one would show.
  EXPECT_EQ(mainWindow.reveals + extraWindow.reveals, 1);
  EXPECT_EQ(windows.menuUpdates, 1);
  // None of the types sent so far was handed on to the capture events, whereas transcribe.audio
  // below is.
  EXPECT_TRUE(capture.events.empty());

  event(mainHost, "transcribe.audio");
  EXPECT_EQ(capture.events, std::vector<std::string>{"transcribe.audio"});
}

TEST_F(PageDispatchTest, CaptureReportsDriveSubtitlesPillCallEndsAndTheTray) {
  report(extraHost, "recording");
  EXPECT_EQ(extraWindow.subtitle, "Capturing meeting");
  // Was "(unset)" before: a report sets the subtitle of the other windows too, clearing whatever
  // they showed.
  EXPECT_EQ(mainWindow.subtitle, "");
  EXPECT_EQ(dispatch->recordingWindow(), &extraWindow);
  EXPECT_EQ(callEnds.starts, 1);
  EXPECT_EQ(pill.phases.back(), RecordingState::Phase::recording);
  EXPECT_EQ(indicators.captureChanges, std::vector<bool>{true});  // told once the report is stored

  report(extraHost, "recording", true);
  // The paused flag changes the subtitle, while the capture itself goes on.
  EXPECT_EQ(extraWindow.subtitle, "Meeting paused");

  report(extraHost, "idle");
  EXPECT_EQ(extraWindow.subtitle, "");
  EXPECT_EQ(callEnds.resets, 1);
  // One entry per report: started, paused, idle. The pause is announced as well and still counts
  // as capturing, hence the second true.
  EXPECT_EQ(indicators.captureChanges, (std::vector<bool>{true, true, false}));
  EXPECT_FALSE(dispatch->capturing());
}

TEST_F(PageDispatchTest, OnlyTheCapturingWindowEndsTheCapture) {
  report(mainHost, "recording");
  // An idle report from another window leaves the meeting running.
  report(extraHost, "idle");
  EXPECT_TRUE(dispatch->capturing());
  EXPECT_EQ(mainWindow.subtitle, "Capturing meeting");
  EXPECT_EQ(callEnds.resets, 0);
  // The idle report from the other window was dropped before it reached the pill, so the one entry
  // is from the start.
  EXPECT_EQ(pill.phases.size(), 1u);

  // A running report from another window moves the capture there.
  report(extraHost, "recording");
  EXPECT_EQ(dispatch->recordingWindow(), &extraWindow);
  // The capture has moved, so the window that held it loses its subtitle.
  EXPECT_EQ(mainWindow.subtitle, "");
  // Main no longer holds the capture, so its idle report is now the one that is ignored.
  report(mainHost, "idle");
  EXPECT_TRUE(dispatch->capturing());

  // Closing that window ends its report.
  dispatch->pageGone(extraWindow);
  EXPECT_FALSE(dispatch->capturing());
  // The first reset of this test: neither the ignored idle reports nor the move between windows
  // caused one.
  EXPECT_EQ(callEnds.resets, 1);
  EXPECT_EQ(pill.phases.back(), RecordingState::Phase::idle);
  EXPECT_EQ(dispatch->recordingWindow(), nullptr);

  // Once the capturing window is gone, an idle report from any window counts.
  report(mainHost, "recording");
  dispatch->pageGone(extraWindow);  // not the capturing window: nothing changes
  EXPECT_TRUE(dispatch->capturing());
}

TEST_F(PageDispatchTest, AWindowlessPageReportsOnlyWhenNothingElseCan) {
  report(mainHost, "recording");
  report(loneHost, "idle");  // a primary window exists and a capture runs
  EXPECT_TRUE(dispatch->capturing());
  windows.primary = false;
  report(loneHost, "idle");  // the capture reported from main: still its report to end
  EXPECT_TRUE(dispatch->capturing());
  // Closing main ends the capture it held; from here on no window stands in the way of loneHost's
  // reports.
  dispatch->pageGone(mainWindow);
  report(loneHost, "recording");
  EXPECT_TRUE(dispatch->capturing());
  // A capture can run without a window, so a null recordingWindow does not mean that nothing is
  // captured; capturing() tells that.
  EXPECT_EQ(dispatch->recordingWindow(), nullptr);
  report(loneHost, "idle");
  EXPECT_FALSE(dispatch->capturing());
}

TEST_F(PageDispatchTest, BadgeCountsReachTheTrayAsWholeNumbers) {
  struct Case {
    Value count;
    std::optional<int64_t> told;
  } cases[] = {{4, 4}, {0, 0}, {-2, -2}, {4.0, 4}, {4.5, {}}, {"4", {}}, {nullptr, {}}};
  // 4.0 is told as 4 because it is whole; 4.5, the text "4" and null carry no whole number, so the
  // tray gets an empty count. Zero and negative numbers pass unchanged.
  for (const auto& c : cases) {
    event(mainHost, "badge", {{"count", c.count}});
    // back() on an empty vector is undefined, so the test stops here if the tray was told nothing.
    ASSERT_FALSE(indicators.counts.empty());
    EXPECT_EQ(indicators.counts.back(), c.told) << to_json_text(c.count);
  }
  event(loneHost, "badge", {{"count", 7}});  // a page without a window counts too
  EXPECT_EQ(indicators.counts.back(), 7);
}

TEST_F(PageDispatchTest, LinksNotificationsAndAlerts) {
  for (const char* url : {"https://example.com/a", "http://example.com", "mailto:a@b.c", "no url", "https:"}) {
    event(mainHost, "openExternal", {{"url", url}});
  }
  // Of the five links one is opened: plain http, mailto, a text that is no URL and an https link
  // without a host are dropped silently.
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/a"});

  event(mainHost, "notify", {{"body", "Hi"}, {"route", Object{{"view", "today"}}}});
  event(mainHost, "notify", {{"kind", "meeting"}, {"title", "Call"}, {"route", Object{{"view", ""}}}});
  ASSERT_EQ(notifier.posted.size(), 2u);
  // The missing kind and title are filled with "info" and "Quillet".
  EXPECT_EQ(notifier.posted[0], (PageNotification{"info", "Quillet", "Hi", Route{"today"}}));
  // A route with an empty view counts as no route, and a missing body becomes an empty text.
  EXPECT_EQ(notifier.posted[1], (PageNotification{"meeting", "Call", "", std::nullopt}));

  // Only the address is compared, so any object can stand for the native parent window.
  int parent = 0;
  mainWindow.parent = &parent;
  event(mainHost, "alert", {{"kind", "error"}, {"message", "Disk full"}});
  event(loneHost, "alert", {{"kind", "warning"}});
  ASSERT_EQ(alerts.shown.size(), 2u);
  EXPECT_EQ(alerts.shown[0].parent, &parent);
  // An error gets a fixed heading and the page's own message moves to the informative text below
  // it.
  EXPECT_EQ(alerts.shown[0].alert.message, "Something went wrong");
  EXPECT_EQ(alerts.shown[0].alert.informative, "Disk full");
  EXPECT_EQ(alerts.shown[0].alert.style, platform::Alert::Style::warning);
  // A page without a window still gets its alert, just without a parent to attach it to.
  EXPECT_EQ(alerts.shown[1].parent, nullptr);
  EXPECT_EQ(alerts.shown[1].alert.message, "Quillet");
  EXPECT_EQ(alerts.shown[1].alert.style, platform::Alert::Style::informational);
}

TEST_F(PageDispatchTest, ConfirmationsAnswerWithTheButtonPressed) {
  std::optional<Value> answer;
  auto ask = [&](Object payload) {
    // Clears the previous answer, so the second question cannot pass on the result of the first.
    answer.reset();
    dispatch->bridgeHostHandle(mainHost, message("confirm", std::move(payload), "c"),
                                 BridgeReply(loop, "c", [&](std::optional<std::string> json) {
                                   answer = parse_json_text(json.value_or("null"));
                                 }));
  };
  ask({{"title", "Delete?"}, {"confirmLabel", "Delete"}, {"danger", true}});
  const platform::Alert& danger = alerts.shown.back().alert;
  EXPECT_EQ(danger.message, "Delete?");
  EXPECT_EQ(danger.style, platform::Alert::Style::critical);
  EXPECT_EQ(danger.buttons[0].title, "Delete");
  EXPECT_TRUE(danger.buttons[0].destructive);
  EXPECT_EQ(danger.buttons[1].title, "Cancel");
  EXPECT_EQ(danger.returnButton, 1u);  // Return cancels
  EXPECT_EQ(danger.escapeButton, 1u);
  // Return is button 1 here, which is Cancel, so the page is answered with confirmed false.
  alerts.press(*danger.returnButton);
  loop.runUntilIdle();
  // The result sits inside an envelope: the answer's "payload" object holds "confirmed".
  EXPECT_EQ(read_bool(*answer->if_object()->at("payload").if_object(), "confirmed"), false);

  // The number 1 is not the boolean true, so this is no dangerous question; the empty label and
  // the missing title fall back to defaults.
  ask({{"danger", 1}, {"confirmLabel", ""}});
  const platform::Alert& plain = alerts.shown.back().alert;
  EXPECT_EQ(plain.message, "Are you sure?");
  EXPECT_EQ(plain.buttons[0].title, "Confirm");
  EXPECT_FALSE(plain.buttons[0].destructive);
  // Without danger, Return presses the confirming button.
  EXPECT_EQ(plain.returnButton, 0u);
  alerts.press(0);
  loop.runUntilIdle();
  EXPECT_EQ(read_bool(*answer->if_object()->at("payload").if_object(), "confirmed"), true);
}

TEST_F(PageDispatchTest, RequestsGoToTheirHandlersInOrder) {
  // An answer holds either "error" or "payload" at its top level; these two helpers read one each
  // from an answer that has to exist.
  auto error = [](const std::optional<Value>& v) { return read_string(*v->if_object(), "error"); };
  auto payload = [](const std::optional<Value>& v) { return *read_object(*v->if_object(), "payload"); };
  // help is still false, so the request is refused although its type is known.
  EXPECT_EQ(error(request(mainHost, "help.bundle")), "unavailable");
  help = true;
  EXPECT_EQ(payload(request(mainHost, "help.bundle")), (Object{{"topics", Array{}}}));
  EXPECT_EQ(payload(request(mainHost, "contextMenu")), (Object{{"id", nullptr}}));

  EXPECT_EQ(payload(request(mainHost, "audio.start")), (Object{{"by", "audio.start"}}));
  EXPECT_EQ(meeting.asked, std::vector<std::string>{"audio.start"});
  // The earlier help.bundle and contextMenu requests are absent from this log: the dispatch
  // answers them itself and does not offer them to the services.
  EXPECT_EQ(ai.asked, std::vector<std::string>{"audio.start"});
  EXPECT_EQ(payload(request(mainHost, "localAI.complete")), (Object{{"by", "localAI.complete"}}));
  EXPECT_EQ(signIn.asked.size(), 1u);  // the first service took it
  // All three services declined, which leaves the dispatch to answer that the type is unknown.
  EXPECT_EQ(error(request(mainHost, "nobody.knows")), "unknown_type");
}

}  // namespace
}  // namespace quillet
