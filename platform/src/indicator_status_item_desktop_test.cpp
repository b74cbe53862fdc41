// The tray item as a tray host sees it: this test plays the StatusNotifierWatcher on its own
// bus connection, reads the item's properties and its dbusmenu, and clicks menu items.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "quillet/platform/status_item.h"
#include "testing/fake_tray.h"
#include "testing/shared_desktop.h"
#include "testing/temp_folder.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;
using testing::FakeTray;
using testing::settle;
using testing::spinUntil;

class IndicatorStatusItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(testing::useSharedDesktopWithGtk(&why)) << why;
    icons_ = folder_.path();
    fs::create_directories(icons_ / "hicolor" / "scalable" / "status");
    std::ofstream(icons_ / "hicolor" / "scalable" / "status" / "StatusIcon-symbolic.svg")
        << "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'/>";
  }
  testing::TempFolder folder_{"quillet-tray"};
  fs::path icons_;
};

TEST_F(IndicatorStatusItemTest, ATrayThatStartsLaterSeesTheTitleIconMenuAndItsClicks) {
  std::unique_ptr<StatusItem> item = makeIndicatorStatusItem("quillet", icons_);
  item->setTitle("Quillet");
  item->setIcon({"StatusIcon-symbolic", "text-x-generic-symbolic", "Quillet"});
  std::vector<std::string> chosen;
  auto choose = [&chosen](std::string what) { return [&chosen, what] { chosen.push_back(what); }; };
  item->setMenu({{"Show Quillet", choose("show")},
                 StatusMenuItem::separatorItem(),
                 {"Today", choose("today")},
                 {"Off", choose("off"), false, false}},
                0);
  settle();

  FakeTray tray;
  tray.start();
  ASSERT_TRUE(spinUntil([&] { return !tray.itemPath.empty(); })) << "the item never registered";
  EXPECT_EQ(tray.itemPath, "/org/ayatana/NotificationItem/quillet");
  EXPECT_EQ(tray.property("Title"), "Quillet");
  EXPECT_EQ(tray.property("IconName"), "StatusIcon-symbolic");
  EXPECT_EQ(tray.property("IconThemePath"), icons_.string());
  EXPECT_EQ(tray.property("Status"), "Active");
  EXPECT_EQ(tray.property("Menu"), "/org/ayatana/NotificationItem/quillet/Menu");
  ASSERT_TRUE(spinUntil([&] { return tray.labels().size() == 4; }));
  std::vector<FakeTray::MenuEntry> menu = tray.menu();
  EXPECT_EQ(tray.labels(), (std::vector<std::string>{"Show Quillet", "---", "Today", "Off"}));
  EXPECT_TRUE(menu[0].enabled);
  EXPECT_FALSE(menu[3].enabled);

  ASSERT_TRUE(tray.click("Today"));
  spinUntil([&] { return !chosen.empty(); });
  EXPECT_EQ(chosen, std::vector<std::string>{"today"});

  // A changed title and a missing icon (the stock name instead); a new menu replaces the old.
  item->setTitle("Quillet: capturing a meeting");
  item->setIcon({"StatusIconCapturing-symbolic", "audio-input-microphone-symbolic", "Quillet: capturing a meeting"});
  item->setMenu({{"Stop", choose("stop")}}, std::nullopt);
  settle();
  EXPECT_EQ(tray.property("Title"), "Quillet: capturing a meeting");
  EXPECT_EQ(tray.property("IconName"), "audio-input-microphone-symbolic");
  ASSERT_TRUE(spinUntil([&] { return tray.labels() == std::vector<std::string>{"Stop"}; }));
  ASSERT_TRUE(tray.click("Stop"));
  spinUntil([&] { return chosen.size() == 2; });
  EXPECT_EQ(chosen.back(), "stop");

  // Dropped: its object leaves the bus (and with its connection's last user, the connection).
  item.reset();
  settle();
  EXPECT_EQ(tray.property("Status"), "<error>");
  EXPECT_TRUE(tray.lastError.find("does not exist") != std::string::npos ||
              tray.lastError.find("ServiceUnknown") != std::string::npos)
      << tray.lastError;
}

TEST_F(IndicatorStatusItemTest, WithoutATrayHostTheItemStillWorksAsAnObject) {
  // No watcher on the bus: the indicator falls back to the old system tray; nothing fails.
  std::unique_ptr<StatusItem> item = makeIndicatorStatusItem("quillet-fallback", icons_);
  item->setTitle("Quillet");
  item->setIcon({"Missing-symbolic", "text-x-generic-symbolic", "Quillet"});
  item->setMenu({{"Quit Quillet", [] {}}}, 0);
  settle();
  item.reset();
  settle();
}

TEST(IconFolder, LiesBesideTheExecutable) {
  EXPECT_EQ(applicationIconFolder(), fs::canonical("/proc/self/exe").parent_path() / "icons");
}

}  // namespace
}  // namespace quillet::platform
