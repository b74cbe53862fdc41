/*
 * Runs the controller against fakes and checks what reaches the tray item, the dock badge and the
 * page. The fixture's flags play the application's state, and most of its callbacks write a line
 * into calls_, so a test sets a flag, calls the controller and compares the list, order included.
 * Changing a flag redraws nothing by itself: the controller has to be told through
 * captureStateChanged or refreshStatusItem. A send to a window that isn't there returns false and
 * writes no line.
 */
#include "quillet/application/status_controller.h"

#include <gtest/gtest.h>

#include "testing/fake_status_item.h"
#include "testing/temp_folder.h"

namespace quillet {
namespace {

using platform::testing::FakeDockBadge;
using platform::testing::FakeStatusItem;
using platform::testing::FakeStatusItemState;

// Differs from the capturing menu in the fourth label alone, so a capture must leave the other
// entries as they are; "---" stands for a separator.
const std::vector<std::string> kIdleMenu = {"Show Quillet", "---", "Today", "Capture Meeting\u2026", "---",
                                            "Quit Quillet"};
const std::vector<std::string> kCapturingMenu = {"Show Quillet", "---", "Today", "Stop Capture", "---",
                                                 "Quit Quillet"};

class StatusControllerTest : public ::testing::Test {
 protected:

  // The callbacks read the flags when they are called, not when they are built, so a test may
  // change a flag after the controller exists.
  StatusController::Actions actions() {
    StatusController::Actions a;
    a.isCapturing = [this] { return capturing_; };
    a.pageReady = [this] { return pageReady_; };
    a.toggleMainWindow = [this] { calls_.push_back("toggleMainWindow"); };
    a.quit = [this] { calls_.push_back("quit"); };
    a.bringWindowForward = [this] { calls_.push_back("bringWindowForward"); };
    a.showMainWindow = [this] { calls_.push_back("showMainWindow"); };
    a.updateActivationPolicy = [this] { calls_.push_back("updateActivationPolicy"); };
    // Without a primary page the command is refused before it is written down, so a line in calls_
    // means that the page got it.
    a.sendCommand = [this](const std::string& command) {
      if (!primary_) return false;
      calls_.push_back("command " + command);
      return true;
    };
    a.sendEvent = [this](StatusController::PageWindow window, const std::string& type, const Object& payload) {
      const bool primary = window == StatusController::PageWindow::primary;
      if (!(primary ? primary_ : recordingWindow_)) return false;
      std::string line = std::string(primary ? "primary " : "recording ") + type;
      // Object gives its pairs back in key order, so callEnded reads app, id, name although the
      // controller lists name before id. A value that isn't a string shows as "?".
      for (const auto& [key, value] : payload) line += " " + key + "=" + (value.if_string() ? *value.if_string() : "?");
      calls_.push_back(line);
      return true;
    };
    a.navigate = [this](const Route& route) {
      if (!primary_) return false;
      calls_.push_back("navigate " + route.view);
      return true;
    };
    a.startMeetingDetector = [this] { calls_.push_back("startMeetingDetector"); };
    a.stopMeetingDetector = [this] { calls_.push_back("stopMeetingDetector"); };
    a.helperStatus = [this] { return helper_; };
    a.standaloneHelperRunning = [] { return false; };
    a.browsersAllowed = [this] { return browsersAllowed_; };
    return a;
  }

  // Made on first use, so a test can set flags and settings before that. Later calls return the
  // same controller, with what it has drawn so far.
  StatusController& controller() {
    if (!controller_) {
      controller_ = std::make_unique<StatusController>(
          prefs_,
          [this] {
            // The state is shared with the fake item, so a test can still read it after the
            // controller has dropped the item.
            items_.push_back(std::make_shared<FakeStatusItemState>());
            return std::make_unique<FakeStatusItem>(items_.back());
          },
          badge_, actions());
    }
    return *controller_;
  }
  // The newest item. updateStatusItem must have made one first, or items_ is empty and back() has
  // nothing to return.
  FakeStatusItemState& item() { return *items_.back(); }

  // The order of these members matters: prefs_ takes its path from folder_, and controller_ comes
  // last so that it is destroyed first, while the prefs_ and badge_ it was given still live.
  platform::testing::TempFolder folder_{"quillet-status"};
  Preferences prefs_{folder_ / "preferences.json"};
  FakeDockBadge badge_;
  std::vector<std::shared_ptr<FakeStatusItemState>> items_;
  std::vector<std::string> calls_;
  bool capturing_ = false;
  bool pageReady_ = true;
  bool browsersAllowed_ = true;
  // Decides whether a send arrives, while pageReady_ only decides whether the capture entry is
  // enabled; tests set the two separately.
  bool primary_ = true;
  bool recordingWindow_ = false;
  audiokit::HelperStatus helper_;
  std::unique_ptr<StatusController> controller_;
};

// Takes one item from idle to capturing and chooses each idle entry on the way, so the labels, the
// icon and the calls behind them are checked together.
TEST_F(StatusControllerTest, TheTrayItemShowsIdleThenCapturingAndItsMenuActs) {
  controller().updateStatusItem();
  ASSERT_EQ(items_.size(), 1u);
  EXPECT_EQ(item().title, "Quillet");
  EXPECT_EQ(item().icon.name, "StatusIcon-symbolic");
  EXPECT_EQ(item().icon.fallbackName, "text-x-generic-symbolic");
  EXPECT_EQ(item().icon.description, "Quillet");
  EXPECT_EQ(item().titles(), kIdleMenu);
  // Index 0 is "Show Quillet", so a middle click stands for that entry.
  EXPECT_EQ(item().middleClickItem, 0u);

  EXPECT_TRUE(item().choose("Capture Meeting\u2026"));
  EXPECT_TRUE(item().choose("Show Quillet"));
  EXPECT_TRUE(item().choose("Today"));
  EXPECT_TRUE(item().choose("Quit Quillet"));
  // The capture and Today entries bring the window forward before their command goes out; the
  // other two go straight to the application and send the page nothing.
  EXPECT_EQ(calls_, (std::vector<std::string>{"bringWindowForward", "command meeting.capture", "toggleMainWindow",
                                              "bringWindowForward", "command go.today", "quit"}));

  // The page reports "starting" (or "stopping"): every phase but idle is capturing.
  capturing_ = true;
  controller().captureStateChanged();
  EXPECT_EQ(item().title, "Quillet: capturing a meeting");
  EXPECT_EQ(item().icon.name, "StatusIconCapturing-symbolic");
  EXPECT_EQ(item().icon.fallbackName, "audio-input-microphone-symbolic");
  EXPECT_EQ(item().icon.description, "Quillet: capturing a meeting");
  EXPECT_EQ(item().titles(), kCapturingMenu);
  EXPECT_EQ(badge_.shown.back(), "\u25cf");
  calls_.clear();
  EXPECT_TRUE(item().choose("Stop Capture"));
  EXPECT_EQ(calls_, (std::vector<std::string>{"bringWindowForward", "command meeting.stop"}));
}

// The label may be old for a moment, but the command is picked at the click, so an entry that
// still offers a capture sends meeting.stop while one runs.
TEST_F(StatusControllerTest, TheCaptureToggleSendsWhatIsTrueWhenChosen) {
  controller().updateStatusItem();
  capturing_ = true;  // the page moved on; the menu was not refreshed yet
  item().choose("Capture Meeting\u2026");
  EXPECT_EQ(calls_.back(), "command meeting.stop");
}

// The toggle reaches the page or nothing: while no page is connected (offline, or before
// the page's hello) it is disabled, and it comes back when the page connects.
TEST_F(StatusControllerTest, TheCaptureToggleIsDisabledWhileNoPageCanTakeIt) {
  pageReady_ = false;
  controller().updateStatusItem();
  // The entry is disabled, not taken out, so the titles are the same as with a page.
  EXPECT_EQ(item().titles(), kIdleMenu);
  // Looks the entry up anew each time, since a refresh replaces the menu. An unknown title is a
  // failure of its own, because EXPECT_FALSE would accept the plain false.
  auto enabled = [&](const std::string& title) {
    for (const auto& entry : item().menu)
      if (entry.title == title) return entry.enabled;
    ADD_FAILURE() << title << " is not in the menu";
    return false;
  };
  EXPECT_FALSE(enabled("Capture Meeting\u2026"));
  EXPECT_TRUE(enabled("Today"));
  // A disabled entry can't be chosen: choose reports false and no callback runs.
  EXPECT_FALSE(item().choose("Capture Meeting\u2026"));
  EXPECT_TRUE(calls_.empty());

  pageReady_ = true;  // the page said hello
  controller().refreshStatusItem();
  EXPECT_TRUE(enabled("Capture Meeting\u2026"));
  EXPECT_TRUE(item().choose("Capture Meeting\u2026"));
  EXPECT_EQ(calls_.back(), "command meeting.capture");

  // A capture runs and the page goes away: "Stop Capture" would reach nothing either.
  capturing_ = true;
  // Draws the capturing menu while the page is still there, so the next refresh differs in
  // pageReady alone.
  controller().captureStateChanged();
  pageReady_ = false;
  const int builds = item().menuBuilds;
  controller().refreshStatusItem();
  EXPECT_EQ(item().menuBuilds, builds + 1);
  EXPECT_FALSE(enabled("Stop Capture"));
  controller().refreshStatusItem();  // nothing changed: the menu stays
  EXPECT_EQ(item().menuBuilds, builds + 1);
}

// Follows the setting off and on again: the first item is destroyed and a second one made, and the
// repeated calls in between must change nothing.
TEST_F(StatusControllerTest, SwitchingOffAndOnRebuildsTheSameMenu) {
  controller().updateStatusItem();
  controller().updateStatusItem();  // on and present: only refreshed
  ASSERT_EQ(items_.size(), 1u);
  ASSERT_TRUE(prefs_.d().set(pref::showStatusItem, false).ok());
  controller().updateStatusItem();
  EXPECT_FALSE(items_[0]->alive);
  EXPECT_FALSE(controller().hasStatusItem());
  controller().updateStatusItem();  // off and absent: nothing
  // Two calls ran with the setting off, but only the one that removed the item asks for the
  // policy.
  EXPECT_EQ(calls_, std::vector<std::string>{"updateActivationPolicy"});
  controller().refreshStatusItem();  // without an item: nothing

  ASSERT_TRUE(prefs_.d().set(pref::showStatusItem, true).ok());
  controller().updateStatusItem();
  ASSERT_EQ(items_.size(), 2u);
  EXPECT_EQ(item().titles(), kIdleMenu);
  // The state drawn on the old item was forgotten with it; otherwise the unchanged flags would
  // have left the new item without a menu.
  EXPECT_EQ(item().menuBuilds, 1);
  controller().refreshStatusItem();  // nothing changed: the menu stays as built
  EXPECT_EQ(item().menuBuilds, 1);
}

TEST_F(StatusControllerTest, TheBadgeShowsThePageCountUnlessACaptureRuns) {
  controller();
  controller().setPageBadgeCount(4);
  // The 4 isn't kept for later either: once the setting is on, a badge appears only with the next
  // setPageBadgeCount.
  EXPECT_EQ(controller().dockBadgeText(), std::nullopt);  // "dockBadge" is off by default
  EXPECT_EQ(badge_.shown.back(), std::nullopt);
  ASSERT_TRUE(prefs_.d().set(pref::dockBadge, true).ok());
  // Texts start at 1. That row comes last, so it also checks that a count shows again after the
  // empty ones.
  const std::pair<std::optional<int64_t>, std::optional<std::string>> counts[] = {
      {4, "4"}, {0, std::nullopt}, {-2, std::nullopt}, {std::nullopt, std::nullopt}, {1, "1"}};
  for (const auto& [count, text] : counts) {
    controller().setPageBadgeCount(count);
    EXPECT_EQ(controller().dockBadgeText(), text);
    EXPECT_EQ(badge_.shown.back(), text);
  }

  capturing_ = true;
  controller().captureStateChanged();
  EXPECT_EQ(badge_.shown.back(), "\u25cf");
  // Counts the pushes, because a check of the last badge alone would miss the capture mark being
  // sent again.
  const size_t shown = badge_.shown.size();
  controller().setPageBadgeCount(3);
  EXPECT_EQ(badge_.shown.size(), shown);  // "●" stays
  EXPECT_EQ(controller().dockBadgeLabel(), "\u25cf");
  capturing_ = false;
  controller().captureStateChanged();
  // The 3 came in during the capture and was only stored; the end of the capture shows it.
  EXPECT_EQ(badge_.shown.back(), "3");

  // The setting turned off during a capture: "●" stays, and no count comes back after it.
  capturing_ = true;
  controller().captureStateChanged();
  ASSERT_TRUE(prefs_.d().set(pref::dockBadge, false).ok());
  // Changing the setting leaves the stored "3" in place. Without this call it would come back when
  // the capture ends.
  controller().clearPageBadge();
  EXPECT_EQ(badge_.shown.back(), "\u25cf");
  capturing_ = false;
  controller().captureStateChanged();
  EXPECT_EQ(badge_.shown.back(), std::nullopt);
}

// The window steps run whether or not the page can take the command; without a primary page only
// the command lines are missing.
TEST_F(StatusControllerTest, PillCommandsAndDockItemsWithAndWithoutAPrimaryWindow) {
  controller().runPillCommand("meeting.open");
  controller().runPillCommand("meeting.pause");
  // meeting.pause shows no window: of the two commands only meeting.open does.
  EXPECT_EQ(calls_, (std::vector<std::string>{"showMainWindow", "command meeting.open", "command meeting.pause"}));
  calls_.clear();
  primary_ = false;  // before the session restore finished: only brought forward
  controller().runPillCommand("meeting.open");
  controller().dockToday();
  controller().toggleCapture();
  controller().openRoute(Route{"today"});
  EXPECT_EQ(calls_, (std::vector<std::string>{"showMainWindow", "bringWindowForward", "bringWindowForward",
                                              "bringWindowForward"}));
}

// A detected meeting and a route go to the primary page after the window comes forward; the end of
// a call tries the recording page first and moves no window.
TEST_F(StatusControllerTest, MeetingServicesReachThePage) {
  const audiokit::MeetingApp zoom("zoom", "Zoom", "us.zoom.xos");
  controller().captureDetectedMeeting(zoom);
  controller().openRoute(Route{"today"});
  controller().openRoute(std::nullopt);
  EXPECT_EQ(calls_, (std::vector<std::string>{"bringWindowForward", "primary meetingDetected app=zoom bundleId=us.zoom.xos",
                                              "bringWindowForward", "navigate today", "bringWindowForward"}));

  calls_.clear();
  recordingWindow_ = true;
  controller().sendCallEnded(zoom);
  recordingWindow_ = false;  // the capturing window was closed: the primary page hears it
  controller().sendCallEnded(zoom);
  // With neither page there the event is dropped, so three calls leave two lines.
  primary_ = false;
  controller().sendCallEnded(zoom);
  EXPECT_EQ(calls_, (std::vector<std::string>{"recording callEnded app=zoom id=us.zoom.xos name=Zoom",
                                              "primary callEnded app=zoom id=us.zoom.xos name=Zoom"}));
}

// Nothing is stored at first and detection starts, so the setting counts as on by default.
TEST_F(StatusControllerTest, MeetingDetectionFollowsTheSetting) {
  controller().updateMeetingDetection();
  ASSERT_TRUE(prefs_.d().set(pref::meetingDetection, false).ok());
  controller().updateMeetingDetection();
  EXPECT_EQ(calls_, (std::vector<std::string>{"startMeetingDetector", "stopMeetingDetector"}));
}

// The table checks the wording from given values; the steps after it check that the member without
// arguments reads the settings and callbacks.
TEST_F(StatusControllerTest, BrowserHelperStatusLines) {
  using audiokit::HelperStatus;
  using audiokit::ServerState;
  // Without a second argument capturingFor stays empty, which is a server that listens but sends
  // audio to no one.
  auto with = [](ServerState server, std::optional<std::string> capturingFor = std::nullopt) {
    HelperStatus s;
    s.server = std::move(server);
    s.capturingFor = std::move(capturingFor);
    return s;
  };
  struct Case {
    bool serve, standalone;
    HelperStatus status;
    std::string line;
    bool allowed = true;  // the build names browser origins
  } cases[] = {
      {false, true, with(ServerState::listening()), "Browsers: off"},
      {true, true, with(ServerState::failed("x")), "Browsers: served by Quillet Audio Helper"},
      {true, false, with(ServerState::stopped()), "Browsers: starting\u2026"},
      {true, false, with(ServerState::listening(), "https://app.quillet.example"),
       "Browsers: sending system audio to app.quillet.example"},
      {true, false, with(ServerState::listening(), "null"), "Browsers: sending system audio to Quillet"},
      {true, false, with(ServerState::listening()), "Browsers: ready on port 52849"},
      {true, false, with(ServerState::failed("Address already in use")), "Browsers: Address already in use"},
      // A build without browser origins: listening serves no browser; the rest reads the same.
      {true, false, with(ServerState::listening()), "Browsers: none allowed in this build", false},
      {false, false, with(ServerState::listening()), "Browsers: off", false},
      {true, false, with(ServerState::failed("Address already in use")), "Browsers: Address already in use", false},
  };
  // The port is passed in, so these rows don't depend on the stored setting.
  for (const Case& c : cases) {
    EXPECT_EQ(StatusController::browserHelperStatus(c.serve, c.standalone, c.status, 52849, c.allowed), c.line);
  }

  // From the settings: a broken port setting falls back to 52849.
  helper_ = with(ServerState::listening());
  // 80 is a whole number but isn't accepted as the helper port, so 52849 is shown; 52850 is
  // accepted as it is.
  ASSERT_TRUE(prefs_.d().set(pref::helperPort, int64_t{80}).ok());
  EXPECT_EQ(controller().browserHelperStatus(), "Browsers: ready on port 52849");
  ASSERT_TRUE(prefs_.d().set(pref::helperPort, int64_t{52850}).ok());
  EXPECT_EQ(controller().browserHelperStatus(), "Browsers: ready on port 52850");
  // Each step hides the one before: no allowed browsers hides the port, and the setting turned off
  // hides that in turn.
  browsersAllowed_ = false;
  EXPECT_EQ(controller().browserHelperStatus(), "Browsers: none allowed in this build");
  ASSERT_TRUE(prefs_.d().set(pref::serveBrowsers, false).ok());
  EXPECT_EQ(controller().browserHelperStatus(), "Browsers: off");
}

}  // namespace
}  // namespace quillet
