/*
 * Drives MainWindowController through fakes, with no display. make() builds a controller around a
 * fake window and a fake web view and keeps plain pointers to both, so a test can raise window
 * events and inspect what the controller did. Since a new window has no connected page, tests of
 * the page-drawn header call hello() first. The two free functions, titlebarPayload and the frame
 * text pair, are tested without the fixture.
 */
#include "quillet/window/main_window_controller.h"

#include <gtest/gtest.h>

#include "quillet/platform/defaults_store.h"
#include "testing/fake_alerts.h"
#include "testing/fake_desktop.h"
#include "testing/manual_loop.h"

namespace quillet {
namespace {

using namespace platform::testing;

const std::string kApp = OriginRules::production().description();

struct Delegate : MainWindowControllerDelegate {
  // Closing is refused unless a test changes this, so the question can be counted while the window
  // stays open.
  bool allowClose = false;
  int closeAsks = 0, keys = 0, disconnects = 0;
  bool windowControllerShouldClose(MainWindowController&) override {
    ++closeAsks;
    return allowClose;
  }
  void windowControllerDidBecomeKey(MainWindowController&) override { ++keys; }
  void windowControllerDidDisconnect(MainWindowController&) override { ++disconnects; }
};

struct WindowFixture : ::testing::Test {
  ManualLoop loop;
  FakeWebEngine engine;
  FakeNetworkMonitor network;
  FakeUriOpener opener;
  FakeAlerts alerts;
  FakeDialogs dialogs;
  FakeDesktopSettings desktop;
  // Shared by the windows a test makes, so a later window can find the frame an earlier one saved.
  platform::DefaultsStore frames{"", [](std::string_view) {}};
  Delegate delegate;
  // The controller owns the window and the view. These pointers follow the latest make() and
  // dangle once that controller is gone.
  FakeWindow* window = nullptr;
  FakeWebView* view = nullptr;

  std::unique_ptr<MainWindowController> make(bool primary) {
    BridgeHostOptions bridge{OriginRules(*WebOrigin::from_string(kApp), false)};
    bridge.log = [](std::string_view) {};
    WebContentServices services{loop, network, opener, alerts, dialogs, desktop, [](std::string_view) {}};
    auto content = std::make_unique<WebContentController>(engine, services, bridge, WebViewLook{}, *Url::parse(kApp));
    // The content controller has just created its view, so the newest one in the engine is the one
    // that belongs to it.
    view = engine.views.back();
    auto w = std::make_unique<FakeWindow>();
    // Taken before the move below, which leaves w empty.
    window = w.get();
    auto c = std::make_unique<MainWindowController>(std::move(w), std::move(content), primary, desktop, &frames);
    c->delegate = &delegate;
    return c;
  }
  // Posts the greeting as the page would, then runs the loop so that its effects are complete when
  // the caller looks.
  void hello() {
    view->postText(kApp, R"({"v":1,"type":"hello","payload":{"bridge":1}})");
    loop.runUntilIdle();
  }
  // The payloads of the events of `type` sent to the page, as JSON text.
  std::vector<std::string> sent(const std::string& type) {
    std::vector<std::string> out;
    for (const auto& call : view->scriptCalls()) {
      const std::string m = call.argument("m");
      // A plain text search, so it depends on the messages being written without a space after the
      // colon.
      if (m.find("\"type\":\"" + type + "\"") != std::string::npos) out.push_back(m);
    }
    return out;
  }
};

TEST(TitlebarPayloadTest, HeightAndInsetsInPagePixels) {
  // At zoom 1.25 the height is 52 / 1.25 = 41.6, and the leading inset is 66.4 + 12, rounded to
  // 78, / 1.25 = 62.4. The trailing side has no buttons and gets no gap either.
  auto p = titlebarPayload(1.25, platform::ButtonInsets{66.4, 0}, false);
  EXPECT_EQ(p["height"], Value(41.6));
  EXPECT_EQ(p["leading"], Value(62.4));
  EXPECT_EQ(p["trailing"], Value(0));
  EXPECT_EQ(p["fullScreen"], Value(false));
  // 27.5 + 12 = 39.5 lies exactly between two pixels and goes up to 40.
  p = titlebarPayload(1.0, platform::ButtonInsets{0, 27.5}, false);  // GNOME: close on the right
  EXPECT_EQ(p["leading"], Value(0));
  EXPECT_EQ(p["trailing"], Value(40.0));
  // A zoom of 0.05 is raised to 0.1, which gives 52 / 0.1 = 520 and, with no insets known, 86 /
  // 0.1 = 860.
  p = titlebarPayload(0.05, std::nullopt, false);
  EXPECT_EQ(p["height"], Value(520.0));
  EXPECT_EQ(p["leading"], Value(860.0));
  // Both sides have buttons here, and full screen still sets them to 0.
  p = titlebarPayload(1.25, platform::ButtonInsets{66.4, 30}, true);
  EXPECT_EQ(p["leading"], Value(0));
  EXPECT_EQ(p["trailing"], Value(0));
  EXPECT_EQ(p["fullScreen"], Value(true));
}

TEST(FrameTextTest, RoundTripsAndRefusesJunk) {
  platform::WindowFrame f{platform::WindowFrame::Position{-5, 40}, 900, 700};
  EXPECT_EQ(frameFromText(frameText(f)), f);
  platform::WindowFrame sized{std::nullopt, 900, 700};
  EXPECT_EQ(frameFromText(frameText(sized)), sized);
  // Wrong counts, letters, a width of zero, a negative height, and a width beyond the accepted
  // 100000.
  for (const char* bad : {"", "1 2 3", "a b", "1 2 0 5", "1 2 3 4 5", "10 -1", "1 2 999999999 4"}) {
    EXPECT_FALSE(frameFromText(bad)) << bad;
  }
}

TEST_F(WindowFixture, ConnectionMovesTheHeaderAndResetsThePage) {
  auto c = make(true);
  EXPECT_TRUE(window->headerShown);
  EXPECT_EQ(window->headerHeight, 52);
  EXPECT_EQ(window->windowTitle, "Quillet");
  // Set before the greeting because connecting sends the titlebar at once; the single message must
  // already carry the zoomed height.
  view->zoomLevel = 1.25;
  hello();
  EXPECT_FALSE(window->headerShown);
  EXPECT_TRUE(c->headerInTitlebar());
  auto titlebars = sent("titlebar");
  ASSERT_EQ(titlebars.size(), 1u);
  EXPECT_NE(titlebars[0].find("\"height\":41.6"), std::string::npos) << titlebars[0];

  c->apply(PageState{.title = "Notes"});
  EXPECT_EQ(window->windowTitle, "Notes");
  c->apply(PageState{});
  EXPECT_EQ(window->windowTitle, "Quillet");
  // Two commands with one id: the map keeps the second, which is disabled, while the order list
  // keeps both.
  PageCommand a{.id = "x", .title = "First"}, b{.id = "x", .title = "Second", .enabled = false};
  c->applyCommands({a, b});
  EXPECT_EQ(c->commands().at("x").title, "Second");
  EXPECT_EQ(c->commandOrder().size(), 2u);
  EXPECT_FALSE(c->isCommandAvailable("x"));
  c->applyCommands({a});
  EXPECT_TRUE(c->isCommandAvailable("x"));

  // Everything the page had set goes with its connection: the title, the commands, and the hidden
  // native header.
  c->content().bridge().disconnect();
  EXPECT_TRUE(window->headerShown);
  EXPECT_EQ(delegate.disconnects, 1);
  EXPECT_TRUE(c->commands().empty());
  EXPECT_FALSE(c->isCommandAvailable("x"));
  EXPECT_EQ(window->windowTitle, "Quillet");
}

TEST_F(WindowFixture, WindowEventsOnlyWhileThePageDrawsTheHeader) {
  // Not the primary window, so the minimise further down reaches the window instead of asking to
  // close.
  auto c = make(false);
  // Press and held button are all a drag needs from the user, so the empty list below shows that
  // the missing connection is what stops it.
  view->press = platform::ButtonPress{1, 5, 5, 100, 100, 7};
  window->buttonHeld = true;
  c->dragWindow();
  c->titlebarDoubleClicked();
  window->events.fullScreenChanged(true);
  EXPECT_TRUE(window->drags.empty());
  EXPECT_EQ(window->maximizeToggles, 0);
  EXPECT_TRUE(sent("titlebar").empty());

  hello();
  c->dragWindow();
  EXPECT_EQ(window->drags.size(), 1u);
  // The last press is still on record, but with the button up no second drag starts.
  window->buttonHeld = false;
  c->dragWindow();
  EXPECT_EQ(window->drags.size(), 1u);

  c->titlebarDoubleClicked();
  EXPECT_EQ(window->maximizeToggles, 1);
  desktop.doubleClick = platform::TitlebarDoubleClick::none;
  c->titlebarDoubleClicked();
  desktop.doubleClick = platform::TitlebarDoubleClick::minimize;
  c->titlebarDoubleClicked();
  EXPECT_EQ(window->maximizeToggles, 1);
  EXPECT_EQ(window->minimizes, 1);
  // The fake window's own fullScreen flag is left alone, so the true in the message can only come
  // from the event.
  window->events.fullScreenChanged(true);
  EXPECT_NE(sent("titlebar").back().find("\"fullScreen\":true"), std::string::npos);
}

TEST_F(WindowFixture, ThePrimaryWindowsMinimiseTakesTheClosePath) {
  auto c = make(true);
  window->events.minimizeRequested();
  // The delegate was asked and refused, hence neither a minimise nor a close.
  EXPECT_EQ(delegate.closeAsks, 1);
  EXPECT_EQ(window->minimizes, 0);
  EXPECT_FALSE(window->closed);
  // In full screen even the primary window really minimises, without another question.
  window->fullScreen = true;
  window->events.minimizeRequested();
  EXPECT_EQ(window->minimizes, 1);
  window->events.becameActive();
  EXPECT_EQ(delegate.keys, 1);
}

// The window system tells the frame again as it maps the window: only a frame that moved or
// changed size is written.
TEST_F(WindowFixture, OnlyAFrameThatChangedIsWritten) {
  int writes = 0;
  auto observation = frames.observe(MainWindowController::kFrameKey, [&](std::string_view) { ++writes; });
  auto c = make(true);
  // Changing the fake's frame raises no event by itself. The first event below stores the new
  // frame; the second finds the same text in the store and writes nothing.
  window->windowFrame = {platform::WindowFrame::Position{33, 44}, 1000, 700};
  window->events.frameChanged();
  window->events.frameChanged();
  EXPECT_EQ(writes, 1);
  window->windowFrame.width = 1001;
  window->events.frameChanged();
  EXPECT_EQ(writes, 2);
}

TEST_F(WindowFixture, ThePrimaryFrameComesBackExtraWindowsCentre) {
  {
    // The scope ends this controller before the next is made, so the frame can reach the second
    // window only through the store.
    auto c = make(true);
    EXPECT_EQ(window->centers, 1);
    window->windowFrame = {platform::WindowFrame::Position{33, 44}, 1000, 700};
    window->events.frameChanged();
  }
  auto again = make(true);
  EXPECT_EQ(window->centers, 0);
  EXPECT_EQ(window->windowFrame, (platform::WindowFrame{platform::WindowFrame::Position{33, 44}, 1000, 700}));
  // The store still holds the saved frame, but an extra window does not read it and is centred at
  // the default width. The counter reads 1 because it belongs to the new fake window.
  auto extra = make(false);
  EXPECT_EQ(window->centers, 1);
  EXPECT_EQ(window->windowFrame.width, 1180);
}

}  // namespace
}  // namespace quillet
