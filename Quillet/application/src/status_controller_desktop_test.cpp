// The tray rules on a real tray item, seen from a fake panel on a private session bus: the
// page's "recording" reports change the icon, title and capture item, "Stop Capture" reaches
// the page, and switching the item off and on builds the same menu again.
#include <gtest/gtest.h>

#include "quillet/application/status_controller.h"
#include "quillet/platform/launcher_entry_badge.h"
#include "quillet/window/page_state.h"
#include "testing/fake_tray.h"
#include "testing/shared_desktop.h"
#include "testing/temp_folder.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using platform::testing::FakeTray;
using platform::testing::settle;
using platform::testing::spinUntil;

const std::vector<std::string> kIdleMenu = {"Show Quillet", "---", "Today", "Capture Meeting\u2026", "---",
                                            "Quit Quillet"};

RecordingState report(const char* phase) {
  return RecordingState::fromMessage(BridgeMessage{1, "recording", std::nullopt, Object{{"state", phase}}});
}

TEST(StatusControllerDesktop, TheTrayFollowsTheCaptureAndStopCaptureReachesThePage) {
  std::string why;
  ASSERT_TRUE(platform::testing::useSharedDesktopWithGtk(&why)) << why;
  platform::testing::TempFolder folder("quillet-tray");
  Preferences prefs(folder / "preferences.json");
  const fs::path icons = fs::path(QUILLET_SOURCE_DIR) / "Quillet" / "resources" / "icons";

  RecordingState recording;  // what the application keeps of the page's last report
  std::vector<std::string> sentToPage;
  StatusController::Actions actions;
  actions.isCapturing = [&] { return recording.isRunning(); };
  actions.pageReady = [] { return true; };
  actions.sendCommand = [&](const std::string& command) {
    sentToPage.push_back(command);
    return true;
  };
  platform::LauncherEntryBadge badge;
  StatusController controller(
      prefs, [&] { return platform::makeIndicatorStatusItem("quillet", icons); }, badge, actions);

  FakeTray tray;
  tray.start();
  controller.updateStatusItem();
  ASSERT_TRUE(spinUntil([&] { return !tray.itemPath.empty(); }));
  EXPECT_EQ(tray.property("IconName"), "StatusIcon-symbolic");
  EXPECT_EQ(tray.property("Title"), "Quillet");
  ASSERT_TRUE(spinUntil([&] { return tray.labels() == kIdleMenu; }));

  recording = report("recording");
  controller.captureStateChanged();
  settle();
  EXPECT_EQ(tray.property("IconName"), "StatusIconCapturing-symbolic");
  EXPECT_EQ(tray.property("Title"), "Quillet: capturing a meeting");
  ASSERT_TRUE(spinUntil([&] { return tray.labels().at(3) == "Stop Capture"; }));
  ASSERT_TRUE(tray.click("Stop Capture"));
  ASSERT_TRUE(spinUntil([&] { return !sentToPage.empty(); }));
  EXPECT_EQ(sentToPage, std::vector<std::string>{"meeting.stop"});

  recording = report("idle");
  controller.captureStateChanged();
  settle();
  EXPECT_EQ(tray.property("IconName"), "StatusIcon-symbolic");

  // Off: the item and its bus connection go. On: a new item with the same menu.
  ASSERT_TRUE(prefs.d().set(pref::showStatusItem, false).ok());
  controller.updateStatusItem();
  settle();
  EXPECT_EQ(tray.property("Status"), "<error>");
  tray.itemPath.clear();
  ASSERT_TRUE(prefs.d().set(pref::showStatusItem, true).ok());
  controller.updateStatusItem();
  ASSERT_TRUE(spinUntil([&] { return !tray.itemPath.empty(); }));
  ASSERT_TRUE(spinUntil([&] { return tray.labels() == kIdleMenu; }));
  EXPECT_EQ(tray.property("Status"), "Active");
}

}  // namespace
}  // namespace quillet
