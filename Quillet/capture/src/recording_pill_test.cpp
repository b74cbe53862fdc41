/*
 * Checks the pill in two layers. The static functions are run over tables of inputs and expected
 * results, without a window. The PillTest cases then drive a real RecordingPill through update()
 * and the view's handlers, with a fake view that records what it was told, a loop whose time moves
 * only on advance(), and preferences in a temporary folder.
 */
#include "quillet/capture/recording_pill.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/fake_pill_view.h"
#include "testing/manual_loop.h"
#include "testing/temp_folder.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;
using Phase = RecordingState::Phase;
using FakeView = testing::FakePillView;

RecordingState state(Phase phase, double elapsed = 0) {
  RecordingState s;
  s.phase = phase;
  s.elapsed = elapsed;
  return s;
}

// The pill keeps references to the loop, the view and the preferences, so it must be declared
// after them: members are built in this order and destroyed in reverse.
struct PillTest : ::testing::Test {
  platform::testing::TempFolder folder{"quillet-pill"};
  Preferences preferences{folder / "preferences.json"};
  platform::testing::ManualLoop loop;
  FakeView view;
  RecordingPill pill{loop, view, preferences};
  std::vector<std::string> commands;
  int showApp = 0;

  void SetUp() override {
    pill.onCommand = [this](const std::string& c) { commands.push_back(c); };
    pill.onShowApp = [this] { ++showApp; };
  }
};

// Fractions are cut, not rounded, so 59.9 stays "0:59". The last row is near the top of the range:
// 9.2e18 s is 2555555555555555 whole hours with 2000 s left over, which is 33:20.
TEST(RecordingPillTime, Text) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {0, "0:00"},
      {7, "0:07"},
      {59.9, "0:59"},
      {3599.5, "59:59"},
      {3600, "1:00:00"},
      {3723, "1:02:03"},
      {36000, "10:00:00"},
      {-5, "0:00"},
      {-0.5, "0:00"},
      {std::nan(""), "0:00"},
      {std::numeric_limits<double>::infinity(), "0:00"},
      {1e300, "0:00"},
      {9223372036854775808.0, "0:00"},
      {9.2e18, "2555555555555555:33:20"},
  };
  for (const Case& c : cases) EXPECT_EQ(RecordingPill::timeText(c.seconds), c.text) << c.seconds;
}

// 1/48 times 12 is 0.25, whose root is 0.5; 1/12 is exactly the level where the bar becomes full,
// and 0.5 is cut to 1.
TEST(RecordingPillMeter, BarFraction) {
  struct Case {
    double level, fraction;
  } cases[] = {{0, 0}, {1.0 / 12, 1}, {0.5, 1}, {1.0 / 48, 0.5}, {-0.2, 0}, {std::nan(""), 0}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(RecordingPill::barFraction(c.level), c.fraction) << c.level;
}

// The rows also fix which text wins: "Paused" hides the last line, and a status replaces the
// default text of the stopping phase. The "stopping" row carries an action and a last line to show
// that both are ignored there.
TEST(RecordingPillLook, ControlsFollowThePhase) {
  struct Case {
    const char* name;
    Phase phase;
    bool paused;
    std::optional<std::string> lastLine, status;
    bool withAction;
    std::string line;
    bool action, open, pause, stop;
  } cases[] = {
      {"starting", Phase::starting, false, {}, {}, false, "Starting…", false, true, false, true},
      {"recording", Phase::recording, false, {}, {}, false, "Listening…", false, true, true, true},
      {"last line", Phase::recording, false, "Hello there", {}, false, "Hello there", false, true, true, true},
      {"paused", Phase::recording, true, "Hello there", {}, false, "Paused", false, true, true, true},
      {"stopping", Phase::stopping, false, "Hello", {}, true, "Finishing transcript…", false, false, false, false},
      {"status", Phase::stopping, false, {}, "Saving audio", false, "Saving audio", false, false, false, false},
      {"action", Phase::recording, false, {}, {}, true, "Listening…", true, false, false, true},
  };
  for (const Case& c : cases) {
    RecordingState s = state(c.phase);
    s.paused = c.paused;
    s.lastLine = c.lastLine;
    s.status = c.status;
    if (c.withAction) s.action = RecordingState::Action{"meeting.keep", "Keep Going"};
    const PillLook look = RecordingPill::look(s, 0);
    EXPECT_EQ(look.line, c.line) << c.name;
    EXPECT_EQ(look.actionTitle.has_value(), c.action) << c.name;
    EXPECT_EQ(look.openShown, c.open) << c.name;
    EXPECT_EQ(look.pauseShown, c.pause) << c.name;
    EXPECT_EQ(look.stopShown, c.stop) << c.name;
    EXPECT_EQ(look.paused, c.paused) << c.name;
    EXPECT_EQ(look.pauseTitle, c.paused ? "Resume" : "Pause") << c.name;
    EXPECT_EQ(look.resume, c.paused) << c.name;
  }
}

// The order is room, me, them, whatever order the levels come in. A negative level still yields a
// meter, with an empty bar, because the stream is present.
TEST(RecordingPillLook, MetersFollowTheStreamsInAFixedOrder) {
  RecordingState s = state(Phase::recording);
  s.levels = {{"them", 1.0 / 48}, {"me", 0.5}, {"speaker", 1}};
  EXPECT_EQ(RecordingPill::look(s, 0).meters,
            (std::vector<PillLook::Meter>{{"You", 1}, {"Others", 0.5}}));  // "speaker" has no meter
  s.levels["room"] = -1;
  EXPECT_EQ(RecordingPill::look(s, 0).meters,
            (std::vector<PillLook::Meter>{{"Mic", 0}, {"You", 1}, {"Others", 0.5}}));
}

// The pill is 704 by 44 here. At (2400, 956) it ends at 3104 of 3200 and at exactly 1000 of 1000,
// so it is kept; from x = 2600 it would end at 3304 and is placed afresh.
TEST(RecordingPillPlacement, SavedOriginOnlyWhenAWorkAreaHoldsThePill) {
  const std::vector<PillMonitor> two{{{0, 0, 1920, 1050}, false}, {{1920, 0, 1280, 1000}, true}};
  struct Case {
    std::optional<Point> saved;
    std::optional<Point> placed;
  } cases[] = {
      {std::nullopt, Point{1920 + 640 - 352, 1000 - 24 - 44}},  // centred on the primary monitor
      {Point{100, 200}, Point{100, 200}},
      {Point{2400, 956}, Point{2400, 956}},                    // the second monitor, to the pixel
      {Point{1500, 200}, Point{1920 + 640 - 352, 932}},        // across both: held by neither
      {Point{2600, 200}, Point{1920 + 640 - 352, 932}},        // off the right edge
      {Point{100, -10}, Point{1920 + 640 - 352, 932}},
  };
  // The printed x only identifies the failing row; -1 stands for no saved origin.
  for (const Case& c : cases) {
    EXPECT_EQ(RecordingPill::placement(c.saved, two), c.placed) << (c.saved ? c.saved->x : -1);
  }
  // Without a primary monitor the first counts; without monitors there is no place.
  EXPECT_EQ(RecordingPill::placement(std::nullopt, {{{0, 30, 1000, 700}, false}}), (Point{148, 30 + 700 - 68}));
  EXPECT_EQ(RecordingPill::placement(Point{10, 10}, {}), std::nullopt);
}

TEST_F(PillTest, ShowsRefreshesInPlaceAndHides) {
  pill.update(state(Phase::recording, 5));
  EXPECT_TRUE(view.shown);
  ASSERT_EQ(view.showings.size(), 1u);
  EXPECT_EQ(view.showings[0], (Point{960 - 352, 1050 - 68}));
  EXPECT_EQ(loop.pendingTimers(), 1u);

  // Narrowing the work area now shows both rules: the visible pill stays, and the next placement
  // after hiding uses the new centre, 500 - 352 = 148.
  view.screens[0].workArea.width = 1000;  // a shown pill is not moved
  pill.update(state(Phase::recording, 6));
  EXPECT_EQ(view.showings.size(), 1u);
  EXPECT_EQ(loop.pendingTimers(), 1u);

  pill.update(state(Phase::idle));
  EXPECT_FALSE(view.shown);
  EXPECT_EQ(loop.pendingTimers(), 0u);
  // A second idle report must be harmless, with the ticker already cancelled and the view hidden.
  pill.update(state(Phase::idle));
  EXPECT_FALSE(view.shown);

  pill.update(state(Phase::starting));  // placed afresh when shown again
  ASSERT_EQ(view.showings.size(), 2u);
  EXPECT_EQ(view.showings[1], (Point{500 - 352, 1050 - 68}));
}

TEST_F(PillTest, TheTimeRunsOnTheMonotonicClockWhileRecording) {
  RecordingState s = state(Phase::recording, 59);
  // The report's wall-clock stamp lies a day in the past (a clock step): it does not count.
  s.receivedAt = std::chrono::system_clock::now() - 24h;
  pill.update(s);
  EXPECT_EQ(view.times.back(), "0:59");
  // Three ticks pass. The last one adds 1.5 s to the reported 59 s, and 60.5 s reads "1:00".
  loop.advance(1500ms);
  EXPECT_EQ(view.times.back(), "1:00");
  EXPECT_EQ(view.times.size(), 4u);  // render, then ticks at 0.5, 1 and 1.5 s

  // The new report carries 59 s again, so the display returns to "0:59". The ticks go on during
  // the pause but add nothing.
  s.paused = true;  // paused: the time stands still
  pill.update(s);
  loop.advance(10s);
  EXPECT_EQ(view.times.back(), "0:59");

  RecordingState negative = state(Phase::recording, -5);
  pill.update(negative);
  EXPECT_EQ(view.times.back(), "0:00");
}

// The handlers are called directly, as the view would on a click. The action's command is the id
// from the latest report, which is why the second update() is needed before it sends anything.
TEST_F(PillTest, ClicksBecomeCommands) {
  RecordingState s = state(Phase::recording);
  pill.update(s);
  view.handlers.open();
  view.handlers.pause();
  view.handlers.stop();
  view.handlers.action();  // no action in the state: nothing
  view.handlers.mascot();
  s.action = RecordingState::Action{"meeting.keep", "Keep Going"};
  pill.update(s);
  view.handlers.action();
  EXPECT_EQ(commands, (std::vector<std::string>{"meeting.open", "meeting.pause", "meeting.stop", "meeting.keep"}));
  EXPECT_EQ(showApp, 1);
}

TEST_F(PillTest, ADraggedPillIsShownThereNextTime) {
  pill.update(state(Phase::recording));
  view.handlers.moved(Point{300, 400});
  EXPECT_EQ(preferences.d().stringValue(pref::recordingPillOrigin), "{300, 400}");
  // Hiding first is essential, since the saved origin is read only when a hidden pill is shown.
  pill.update(state(Phase::idle));
  pill.update(state(Phase::recording));
  EXPECT_EQ(view.showings.back(), (Point{300, 400}));

  // Saved text that is not a point, or a point where no monitor is, counts as none.
  for (const char* saved : {"{300, 400", "nonsense", "{nan, 4}", "{5000, 400}", "{0, 0}"}) {
    ASSERT_TRUE(preferences.d().set(pref::recordingPillOrigin, std::string(saved)).ok());
    pill.update(state(Phase::idle));
    pill.update(state(Phase::recording));
    EXPECT_EQ(view.showings.back(), (Point{608, 982})) << saved;
  }
}

// The view is shown without an origin even though a usable one is saved, and a reported move must
// not overwrite that saved value.
TEST_F(PillTest, WhereTheCompositorPlacesWindowsNothingIsMovedOrSaved) {
  view.compositorPlaces = true;
  ASSERT_TRUE(preferences.d().set(pref::recordingPillOrigin, std::string("{300, 400}")).ok());
  pill.update(state(Phase::recording));
  EXPECT_EQ(view.showings, std::vector<std::optional<Point>>{std::nullopt});
  view.handlers.moved(Point{10, 20});
  EXPECT_EQ(preferences.d().stringValue(pref::recordingPillOrigin), "{300, 400}");
}

// No ticker may run for a pill that could not be shown. The next report, not a timer, makes the
// new attempt.
TEST_F(PillTest, WithoutAMonitorItStaysHiddenUntilTheNextReport) {
  view.screens.clear();
  pill.update(state(Phase::recording));
  EXPECT_FALSE(view.shown);
  EXPECT_EQ(loop.pendingTimers(), 0u);
  view.screens = {{{0, 0, 800, 600}, true}};
  pill.update(state(Phase::recording));
  EXPECT_TRUE(view.shown);
  EXPECT_EQ(loop.pendingTimers(), 1u);
}

}  // namespace
}  // namespace quillet
