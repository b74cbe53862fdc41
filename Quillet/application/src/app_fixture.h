// The application controller's test rig: a controller over fake web windows, alerts,
// context menus and a manual main loop, with what it did recorded in order.
#pragma once

#include <gtest/gtest.h>

#include <ctime>

#include "quillet/application/app_controller.h"
#include "quillet/speech/model_auto_download.h"
#include "testing/fake_alerts.h"
#include "testing/fake_desktop.h"
#include "testing/fake_web_windows.h"
#include "testing/manual_loop.h"
#include "testing/temp_folder.h"

namespace quillet::apptest {

using namespace platform::testing;
using namespace std::chrono_literals;

// The production origin as text, with no slash at its end: tests append paths to it, such as
// "/notes/3", and the helpers below post page messages as coming from it.
inline const std::string kApp = OriginRules::production().description();

// A local wall-clock time on a fixed day.
inline platform::Date local(int day, int hour, int minute) {
  // `tm` counts years from 1900 and months from 0, so the fixed month is March 2026 and local(12,
  // 9, 30) is 09:30 on 12 March.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // A negative value lets mktime work out whether daylight saving applies, so the hour given is
  // the wall-clock hour in whichever time zone the tests run.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Menus that never open: each request is kept with its `done` callback, and a test plays the user
// by calling that callback with a command id, or with nullopt for no choice.
struct FakeContextMenus final : platform::ContextMenus {
  bool onScreen = true;
  struct Popup {
    std::vector<platform::ContextMenuEntry> entries;
    double x, y;
    std::function<void(std::optional<std::string>)> done;
  };
  std::vector<Popup> popups;
  std::optional<std::pair<double, double>> visibleSize(void*) override {
    // Setting `onScreen` to false gives the controller no size, as for a window that isn't
    // showing.
    if (!onScreen) return std::nullopt;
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
  // `done` runs before this returns, so a test needs no loop turn between a summon and what
  // follows it.
  void summon(MainWindowController& w, uint32_t, std::function<void()> done) override {
    calls.push_back("summon");
    w.window().show();
    if (done) done();
  }
  void dismiss(MainWindowController& w) override {
    calls.push_back("dismiss");
    w.window().hide();
  }
  void keepLook(MainWindowController& w) override {
    // The window's visibility is read at the moment of the call, so the record shows whether the
    // look was kept before or after the window was hidden.
    calls.push_back(w.window().isVisible() ? "keep look" : "keep look of a hidden window");
  }
};

// Set the fields that steer a launch before make() or launch(). `framesFirst`, `restoreSession`,
// `offerParts`, `summoner` and `nativePrinting` are read once, while the services are built;
// `atLogin` and `settingsFocused` are read at each call and can change later.
struct AppFixture : ::testing::Test, quillet::testing::FakeWebWindows {
  TempFolder folder;
  // Built from `folder`, which must therefore stay declared before it.
  Preferences prefs{folder.path() / "preferences.json"};
  std::vector<std::string> events;  // what the controller did, in order
  int terminations = 0;
  FakeContextMenus contextMenus;
  std::vector<std::vector<platform::MenuNode>> menusSet;
  std::unique_ptr<AppController> app;
  std::function<void(std::function<void()>)> restoreSession;  // none: no kept session
  bool atLogin = false;
  bool framesFirst = false;  // the primary window's frame shows before its content
  std::vector<std::pair<platform::AboutInfo, void*>> abouts;
  std::vector<const BridgeHost*> stoppedFor;  // pages whose going away was told
  int pagesChanged = 0;                        // times the tray was told to follow the pages
  OfferParts offerParts;
  // Not owned: a test that sets one keeps it alive for as long as the controller.
  WindowSummoner* summoner = nullptr;
  std::vector<MainWindowController*> printedNatively;
  bool nativePrinting = false;
  bool settingsFocused = false;
  int settingsClosed = 0;

  // Builds the controller without launching it. A second call replaces the controller but clears
  // no records, so a test that launches twice empties `events`, `windows` and `views` itself when
  // it compares them.
  void make(LaunchArguments args = {}) {
    // The version and build here are the ones in the expected start-up log line, "Quillet 1.2.3
    // (45) starting".
    AppConfig config{*Url::parse(kApp), OriginRules(OriginRules::production(), false), folder.path(), folder.path() / "web",
                     folder.path() / "cache", "1.2.3", "45"};
    AppServices s{loop, prefs, alerts};
    s.log = [this](std::string_view line) { events.push_back("log " + std::string(line)); };
    s.makeWindow = [this](const Url& url, bool primary, std::unique_ptr<platform::Window> frame) {
      // Recorded before the frame is moved on, since `frame` would test as null afterwards and "
      // in its frame" would be lost.
      events.push_back(std::string("window ") + (primary ? "primary " : "extra ") + url.text() +
                       (frame ? " in its frame" : ""));
      return makeWebWindow(url, primary, std::move(frame));
    };
    // Left unset otherwise, which makes the controller ask for the window whole.
    if (framesFirst) {
      s.makeFrame = [this] {
        events.push_back("frame");
        auto frame = std::make_unique<FakeWindow>();
        // The raw pointer is noted before ownership passes to the controller, so tests can draw
        // the frame's first frame while it has no content yet.
        windows.push_back(frame.get());
        return frame;
      };
    }
    // Only records: the test goes on after a quit and can check that nothing more happens.
    s.terminate = [this] {
      ++terminations;
      events.push_back("terminate");
    };
    s.configureAudioKit = [this] { events.push_back("audio kit"); };
    s.onLaunched = [this] { events.push_back("launched"); };
    s.onTerminate = [this] { events.push_back("stop capture"); };
    // The clock stands at 10:00 on the 12th, so a last page stored at local(12, 8, 0) counts as
    // today's.
    s.now = [] { return local(12, 10, 0); };
    s.opener = &opener;
    s.contextMenus = &contextMenus;
    s.setMenu = [this](const std::vector<platform::MenuNode>& menu) { menusSet.push_back(menu); };
    s.restoreSession = restoreSession;
    s.launchedAtLogin = [this] { return atLogin; };
    s.desktop = &desktop;
    s.stopCaptureOf = [this](const BridgeHost& page) { stoppedFor.push_back(&page); };
    s.pagesChanged = [this] { ++pagesChanged; };
    s.offers = offerParts;
    s.showAbout = [this](const platform::AboutInfo& info, void* parent) { abouts.emplace_back(info, parent); };
    s.summoner = summoner;
    s.settingsActive = [this] { return settingsFocused; };
    s.closeSettings = [this] { ++settingsClosed; };
    // Unset unless asked for, so tests cover the controller both with and without native printing.
    if (nativePrinting) s.printWindow = [this](MainWindowController& w) { printedNatively.push_back(&w); };
    app = std::make_unique<AppController>(config, args, std::move(s));
  }
  // Launches and lets the first window draw its first frame.
  void launch(LaunchArguments args = {}) {
    make(args);
    app->willFinishLaunching();
    app->didFinishLaunching();
    // The launch steps wait for this frame. Index 0 is the oldest window, so a second launch in
    // one test needs `windows` cleared first.
    if (!windows.empty()) windows[0]->drawFirstFrame();
    loop.runUntilIdle();
  }
  void hello(size_t view = 0) {
    views[view]->postText(kApp, R"({"v":1,"type":"hello","payload":{"bridge":1}})");
    loop.runUntilIdle();
  }
  void report(const std::string& phase) {
    // `phase` is pasted in unescaped, so it must be a plain word: "paused" gives
    // {"state":"paused"}.
    views[0]->postText(kApp, R"({"v":1,"type":"recording","payload":{"state":")" + phase + R"("}})");
    loop.runUntilIdle();
  }
  std::shared_ptr<FakeWebView::Answer> post(const std::string& json, size_t view = 0) {
    auto answer = views[view]->postText(kApp, json);
    // Work that the message posted to the loop is finished before the answer is handed back.
    loop.runUntilIdle();
    return answer;
  }
  // The first menu item that `match` takes.
  const MenuItem* findItem(const std::function<bool(const MenuItem&)>& match) {
    const MenuItem* found = nullptr;
    forEachItem(app->menus().menu(), [&](const MenuItem& i) {
      // The walk visits the whole menu and can't stop early; testing `found` first keeps the first
      // match. With no match the result is null.
      if (!found && match(i)) found = &i;
    });
    return found;
  }
  const MenuItem* itemWithId(const std::string& id) {
    return findItem([&](const MenuItem& i) { return i.commandId == id; });
  }
  const MenuItem* itemWithAction(const std::string& action) {
    return findItem([&](const MenuItem& i) { return i.action == action; });
  }
  // The payloads of the events of `type` that page `view` received, in order.
  std::vector<std::string> received(const std::string& type, size_t view = 0) const {
    std::vector<std::string> out;
    for (const auto& call : views[view]->scriptCalls()) {
      const std::string m = call.argument("m");
      // A text search, so it relies on messages written without a space after the colon. The
      // closing quote keeps a type from matching a longer one that begins the same way. What is
      // returned is the whole message, envelope included.
      if (m.find("\"type\":\"" + type + "\"") != std::string::npos) out.push_back(m);
    }
    return out;
  }
  // Counts only what the first page was sent.
  size_t willQuitRequests() const {
    size_t n = 0;
    for (const auto& call : views[0]->scriptCalls()) {
      if (call.argument("m").find("\"type\":\"willQuit\"") != std::string::npos) ++n;
    }
    return n;
  }
};

}  // namespace quillet::apptest
