#include "quillet/window/page_dispatch.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/fake_alerts.h"
#include "testing/manual_loop.h"

namespace quillet {
namespace {

using platform::testing::FakeAlerts;
using platform::testing::ManualLoop;

struct FakeWindow : PageWindow {
  int reveals = 0, drags = 0, double_clicks = 0;
  std::vector<PageState> states;
  std::vector<std::vector<PageCommand>> commands;
  std::string subtitle = "(unset)";
  void* parent = nullptr;
  void reveal() override { ++reveals; }
  void apply_state(const PageState& state) override { states.push_back(state); }
  void apply_commands(const std::vector<PageCommand>& c) override { commands.push_back(c); }
  void drag_window() override { ++drags; }
  void titlebar_double_clicked() override { ++double_clicks; }
  void set_subtitle(std::string_view s) override { subtitle = s; }
  void* alert_parent() override { return parent; }
};

struct FakeWindows : PageWindows {
  std::map<const BridgeHost*, FakeWindow*> by_host;
  std::vector<PageWindow*> windows;
  PageWindow* active_window = nullptr;
  bool primary = true;
  int menu_updates = 0;
  std::vector<std::vector<PageCommand>> menu_commands;
  PageWindow* window_for(const BridgeHost& host) override {
    auto found = by_host.find(&host);
    return found == by_host.end() ? nullptr : found->second;
  }
  std::vector<PageWindow*> all() override { return windows; }
  PageWindow* active() override { return active_window; }
  bool has_primary() override { return primary; }
  void update_menu_items() override { ++menu_updates; }
  void apply_menu_commands(const std::vector<PageCommand>& c) override { menu_commands.push_back(c); }
};

struct FakePill : CaptureReportPill {
  std::vector<RecordingState::Phase> phases;
  void update(const RecordingState& state) override { phases.push_back(state.phase); }
};

struct FakeCallEnds : CallEndMonitoring {
  int starts = 0, resets = 0;
  void start() override { ++starts; }
  void stop_and_reset() override { ++resets; }
};

struct FakeNotifier : PageNotifier {
  std::vector<PageNotification> posted;
  void notify(const PageNotification& n) override { posted.push_back(n); }
};

struct FakeCapture : CaptureEvents {
  std::vector<std::string> events;
  void handle_event(const BridgeMessage& event, BridgeHost&) override { events.push_back(event.type); }
};

// Records what the tray item and the badge were told, with whether a capture ran then.
struct FakeIndicators : StatusIndicators {
  std::function<bool()> capturing;
  std::vector<bool> capture_changes;
  std::vector<std::optional<int64_t>> counts;
  void capture_state_changed() override { capture_changes.push_back(capturing()); }
  void page_badge_count(std::optional<int64_t> count) override { counts.push_back(count); }
};

struct FakeService : PageRequestService {
  std::string takes;
  std::vector<std::string> asked;
  bool handle_request(const BridgeMessage& request, BridgeHost&, PageWindow*, const BridgeReply& reply) override {
    asked.push_back(request.type);
    if (request.type != takes) return false;
    reply.send({{"by", takes}});
    return true;
  }
};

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
    windows.by_host = {{&main_host, &main_window}, {&extra_host, &extra_window}};
    windows.windows = {&main_window, &extra_window};
    windows.active_window = &main_window;
    PageDispatchParts parts;
    parts.windows = &windows;
    parts.pill = &pill;
    parts.call_ends = &call_ends;
    parts.notifier = &notifier;
    parts.capture = &capture;
    parts.alerts = &alerts;
    parts.status = &indicators;
    parts.request_services = {&ai, &sign_in, &meeting};
    parts.send_appearance = [this](BridgeHost& host) { appearance_to.push_back(&host); };
    parts.show_context_menu = [this](const BridgeMessage&, BridgeHost&, BridgeReply reply) {
      reply.send({{"id", nullptr}});
    };
    parts.open_external = [this](const Url& url) { opened.push_back(url.text()); };
    parts.help_present = [this] { return help; };
    parts.help_bundle = [] { return Object{{"topics", Array{}}}; };
    dispatch = std::make_unique<PageDispatch>(std::move(parts));
    indicators.capturing = [this] { return dispatch->capturing(); };
    ai.takes = "localAI.complete";
    sign_in.takes = "signIn.provider";
    meeting.takes = "audio.start";
  }

  void event(BridgeHost& host, std::string type, Object payload = {}) {
    dispatch->bridge_host_did_receive(host, message(std::move(type), std::move(payload)));
  }
  void report(BridgeHost& host, std::string phase, bool paused = false) {
    event(host, "recording", {{"state", std::move(phase)}, {"paused", paused}});
  }

  // The answer to a request, once the loop has run.
  std::optional<Value> request(BridgeHost& host, std::string type, Object payload = {}) {
    std::optional<Value> answer;
    dispatch->bridge_host_handle(host, message(std::move(type), std::move(payload), "r1"),
                                 BridgeReply(loop, "r1", [&answer](std::optional<std::string> json) {
                                   answer = json ? parse_json_text(*json) : std::optional<Value>(Value());
                                 }));
    loop.runUntilIdle();
    return answer;
  }

  ManualLoop loop;
  BridgeHostOptions options{OriginRules(*WebOrigin::from_string("https://app.example"), false)};
  BridgeHost main_host{loop, options}, extra_host{loop, options}, lone_host{loop, options};
  FakeWindow main_window, extra_window;
  FakeWindows windows;
  FakePill pill;
  FakeCallEnds call_ends;
  FakeNotifier notifier;
  FakeCapture capture;
  FakeAlerts alerts;
  FakeIndicators indicators;
  FakeService ai, sign_in, meeting;
  bool help = false;
  std::vector<BridgeHost*> appearance_to;
  std::vector<std::string> opened;
  std::unique_ptr<PageDispatch> dispatch;
};

TEST_F(PageDispatchTest, WindowEventsNeedThePagesWindow) {
  event(main_host, "hello");
  EXPECT_EQ(appearance_to, std::vector<BridgeHost*>{&main_host});
  event(main_host, "ready");
  event(main_host, "window.drag");
  event(main_host, "window.doubleClick");
  event(main_host, "state", {{"title", "Notes"}});
  EXPECT_EQ(main_window.reveals, 1);
  EXPECT_EQ(main_window.drags, 1);
  EXPECT_EQ(main_window.double_clicks, 1);
  ASSERT_EQ(main_window.states.size(), 1u);
  EXPECT_EQ(main_window.states[0].title, "Notes");
  EXPECT_EQ(windows.menu_updates, 1);

  Object items{{"items", Array{Object{{"id", "go.today"}, {"title", "Today"}}}}};
  event(main_host, "commands", items);  // the active window: the menu follows
  event(extra_host, "commands", items);  // another window keeps its commands to itself
  EXPECT_EQ(main_window.commands.size(), 1u);
  EXPECT_EQ(extra_window.commands.size(), 1u);
  EXPECT_EQ(windows.menu_commands.size(), 1u);

  // A page whose window has closed changes nothing.
  for (const char* type : {"ready", "state", "commands", "window.drag", "window.doubleClick"}) event(lone_host, type);
  EXPECT_EQ(main_window.reveals + extra_window.reveals, 1);
  EXPECT_EQ(windows.menu_updates, 1);
  EXPECT_TRUE(capture.events.empty());

  event(main_host, "transcribe.audio");
  EXPECT_EQ(capture.events, std::vector<std::string>{"transcribe.audio"});
}

TEST_F(PageDispatchTest, CaptureReportsDriveSubtitlesPillCallEndsAndTheTray) {
  report(extra_host, "recording");
  EXPECT_EQ(extra_window.subtitle, "Capturing meeting");
  EXPECT_EQ(main_window.subtitle, "");
  EXPECT_EQ(dispatch->recording_window(), &extra_window);
  EXPECT_EQ(call_ends.starts, 1);
  EXPECT_EQ(pill.phases.back(), RecordingState::Phase::recording);
  EXPECT_EQ(indicators.capture_changes, std::vector<bool>{true});  // told once the report is stored

  report(extra_host, "recording", true);
  EXPECT_EQ(extra_window.subtitle, "Meeting paused");

  report(extra_host, "idle");
  EXPECT_EQ(extra_window.subtitle, "");
  EXPECT_EQ(call_ends.resets, 1);
  EXPECT_EQ(indicators.capture_changes, (std::vector<bool>{true, true, false}));
  EXPECT_FALSE(dispatch->capturing());
}

TEST_F(PageDispatchTest, OnlyTheCapturingWindowEndsTheCapture) {
  report(main_host, "recording");
  // An idle report from another window leaves the meeting running.
  report(extra_host, "idle");
  EXPECT_TRUE(dispatch->capturing());
  EXPECT_EQ(main_window.subtitle, "Capturing meeting");
  EXPECT_EQ(call_ends.resets, 0);
  EXPECT_EQ(pill.phases.size(), 1u);

  // A running report from another window moves the capture there.
  report(extra_host, "recording");
  EXPECT_EQ(dispatch->recording_window(), &extra_window);
  EXPECT_EQ(main_window.subtitle, "");
  report(main_host, "idle");
  EXPECT_TRUE(dispatch->capturing());

  // Closing that window ends its report.
  dispatch->window_closed(extra_window);
  EXPECT_FALSE(dispatch->capturing());
  EXPECT_EQ(call_ends.resets, 1);
  EXPECT_EQ(pill.phases.back(), RecordingState::Phase::idle);
  EXPECT_EQ(dispatch->recording_window(), nullptr);

  // Once the capturing window is gone, an idle report from any window counts.
  report(main_host, "recording");
  dispatch->window_closed(extra_window);  // not the capturing window: nothing changes
  EXPECT_TRUE(dispatch->capturing());
}

TEST_F(PageDispatchTest, AWindowlessPageReportsOnlyWhenNothingElseCan) {
  report(main_host, "recording");
  report(lone_host, "idle");  // a primary window exists and a capture runs
  EXPECT_TRUE(dispatch->capturing());
  windows.primary = false;
  report(lone_host, "idle");  // the capture reported from main: still its report to end
  EXPECT_TRUE(dispatch->capturing());
  dispatch->window_closed(main_window);
  report(lone_host, "recording");
  EXPECT_TRUE(dispatch->capturing());
  EXPECT_EQ(dispatch->recording_window(), nullptr);
  report(lone_host, "idle");
  EXPECT_FALSE(dispatch->capturing());
}

TEST_F(PageDispatchTest, BadgeCountsReachTheTrayAsWholeNumbers) {
  struct Case {
    Value count;
    std::optional<int64_t> told;
  } cases[] = {{4, 4}, {0, 0}, {-2, -2}, {4.0, 4}, {4.5, {}}, {"4", {}}, {nullptr, {}}};
  for (const auto& c : cases) {
    event(main_host, "badge", {{"count", c.count}});
    ASSERT_FALSE(indicators.counts.empty());
    EXPECT_EQ(indicators.counts.back(), c.told) << to_json_text(c.count);
  }
  event(lone_host, "badge", {{"count", 7}});  // a page without a window counts too
  EXPECT_EQ(indicators.counts.back(), 7);
}

TEST_F(PageDispatchTest, LinksNotificationsAndAlerts) {
  for (const char* url : {"https://example.com/a", "http://example.com", "mailto:a@b.c", "no url", "https:"}) {
    event(main_host, "openExternal", {{"url", url}});
  }
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/a"});

  event(main_host, "notify", {{"body", "Hi"}, {"route", Object{{"view", "today"}}}});
  event(main_host, "notify", {{"kind", "meeting"}, {"title", "Call"}, {"route", Object{{"view", ""}}}});
  ASSERT_EQ(notifier.posted.size(), 2u);
  EXPECT_EQ(notifier.posted[0], (PageNotification{"info", "Quillet", "Hi", Route{"today"}}));
  EXPECT_EQ(notifier.posted[1], (PageNotification{"meeting", "Call", "", std::nullopt}));

  int parent = 0;
  main_window.parent = &parent;
  event(main_host, "alert", {{"kind", "error"}, {"message", "Disk full"}});
  event(lone_host, "alert", {{"kind", "warning"}});
  ASSERT_EQ(alerts.shown.size(), 2u);
  EXPECT_EQ(alerts.shown[0].parent, &parent);
  EXPECT_EQ(alerts.shown[0].alert.message, "Something went wrong");
  EXPECT_EQ(alerts.shown[0].alert.informative, "Disk full");
  EXPECT_EQ(alerts.shown[0].alert.style, platform::Alert::Style::warning);
  EXPECT_EQ(alerts.shown[1].parent, nullptr);
  EXPECT_EQ(alerts.shown[1].alert.message, "Quillet");
  EXPECT_EQ(alerts.shown[1].alert.style, platform::Alert::Style::informational);
}

TEST_F(PageDispatchTest, ConfirmationsAnswerWithTheButtonPressed) {
  std::optional<Value> answer;
  auto ask = [&](Object payload) {
    answer.reset();
    dispatch->bridge_host_handle(main_host, message("confirm", std::move(payload), "c"),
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
  alerts.press(*danger.returnButton);
  loop.runUntilIdle();
  EXPECT_EQ(read_bool(*answer->if_object()->at("payload").if_object(), "confirmed"), false);

  ask({{"danger", 1}, {"confirmLabel", ""}});
  const platform::Alert& plain = alerts.shown.back().alert;
  EXPECT_EQ(plain.message, "Are you sure?");
  EXPECT_EQ(plain.buttons[0].title, "Confirm");
  EXPECT_FALSE(plain.buttons[0].destructive);
  EXPECT_EQ(plain.returnButton, 0u);
  alerts.press(0);
  loop.runUntilIdle();
  EXPECT_EQ(read_bool(*answer->if_object()->at("payload").if_object(), "confirmed"), true);
}

TEST_F(PageDispatchTest, RequestsGoToTheirHandlersInOrder) {
  auto error = [](const std::optional<Value>& v) { return read_string(*v->if_object(), "error"); };
  auto payload = [](const std::optional<Value>& v) { return *read_object(*v->if_object(), "payload"); };
  EXPECT_EQ(error(request(main_host, "help.bundle")), "unavailable");
  help = true;
  EXPECT_EQ(payload(request(main_host, "help.bundle")), (Object{{"topics", Array{}}}));
  EXPECT_EQ(payload(request(main_host, "contextMenu")), (Object{{"id", nullptr}}));

  EXPECT_EQ(payload(request(main_host, "audio.start")), (Object{{"by", "audio.start"}}));
  EXPECT_EQ(meeting.asked, std::vector<std::string>{"audio.start"});
  EXPECT_EQ(ai.asked, std::vector<std::string>{"audio.start"});
  EXPECT_EQ(payload(request(main_host, "localAI.complete")), (Object{{"by", "localAI.complete"}}));
  EXPECT_EQ(sign_in.asked.size(), 1u);  // the first service took it
  EXPECT_EQ(error(request(main_host, "nobody.knows")), "unknown_type");
}

}  // namespace
}  // namespace quillet
