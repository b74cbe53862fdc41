// The global shortcut on a real X server: keybinder grabs it, xdotool presses it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "quillet/platform/glib_main_loop.h"
#include "quillet/platform/global_hot_key.h"
#include "testing/shared_desktop.h"

// Last: Xlib's macros (Status, None, Bool) would clash with the names above.
#include <X11/Xlib.h>
#undef Status

namespace quillet::platform {
namespace {

using namespace std::chrono_literals;

HotKeyCombination cmdShiftSpace() { return {"space", true, false, false, true}; }

class GlobalHotKeyX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(testing::useSharedDesktopWithGtk(&why)) << why;
  }

  // Presses the keys with xdotool, then runs the loop until `done` holds or 5 s pass.
  void pressAndRun(const char* keys, const std::function<bool()>& done) {
    std::string command = "xdotool key --clearmodifiers ";
    command.append(keys);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    TimerHandle giveUp = loop_.postAfter(5s, [this] { loop_.quit(); });
    TimerHandle poll = loop_.repeat(10ms, 0ms, [&] {
      if (done()) loop_.quit();
    });
    loop_.run();
    giveUp.cancel();
    poll.cancel();
  }

  GlibMainLoop loop_;
  HotKeyRegistry registry_;
};

TEST_F(GlobalHotKeyX11Test, ControlShiftSpaceRunsTheLastRegisteredHandlerOnceWithAnEventTime) {
  GlobalHotKey hotKey(loop_, keybinderHotKeys(), registry_);
  int first = 0, second = 0;
  uint32_t eventTime = 0;
  ASSERT_TRUE(hotKey.registerCombination(cmdShiftSpace(), [&](uint32_t) { ++first; }).ok());
  EXPECT_EQ(hotKey.id(), 1u);
  Status s = hotKey.registerCombination(cmdShiftSpace(), [&](uint32_t t) {
    ++second;
    eventTime = t;
  });
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(hotKey.id(), 2u);
  pressAndRun("ctrl+shift+space", [&] { return second > 0; });
  // Let anything else queued run, so that a second call would show.
  loop_.post([this] { loop_.quit(); });
  loop_.run();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_NE(eventTime, 0u);

  hotKey.unregister();
  GlobalHotKey other(loop_, keybinderHotKeys(), registry_);
  int otherRuns = 0;
  // The grab was given back: the combination can be bound again.
  ASSERT_TRUE(other.registerCombination(cmdShiftSpace(), [&](uint32_t) { ++otherRuns; }).ok());
  pressAndRun("ctrl+shift+space", [&] { return otherRuns > 0; });
  EXPECT_EQ(otherRuns, 1);
  EXPECT_EQ(second, 1);
}

TEST_F(GlobalHotKeyX11Test, ACombinationAnotherClientGrabbedFirstFails) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const KeyCode k = XKeysymToKeycode(other, XStringToKeysym("k"));
  XGrabKey(other, k, ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  GlobalHotKey hotKey(loop_, keybinderHotKeys(), registry_);
  Status s = hotKey.registerCombination({"k", true, true, false, false}, [](uint32_t) {});
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "<Control><Alt>k is taken by another application");
  EXPECT_FALSE(hotKey.isRegistered());
  XCloseDisplay(other);
}

}  // namespace
}  // namespace quillet::platform
