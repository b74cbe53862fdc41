// The application's web windows made of doubles, for tests that run the application
// controller: a manual loop, a fake web engine and desktop, and the windows and web views
// made so far.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quillet/window/main_window_controller.h"
#include "quillet/window/web_content_controller.h"
#include "testing/fake_alerts.h"
#include "testing/fake_desktop.h"
#include "testing/manual_loop.h"

namespace quillet::testing {

struct FakeWebWindows {
  // The origin whose pages the windows' bridges accept: the production server's.
  const std::string origin = OriginRules::production().description();
  platform::testing::ManualLoop loop;
  platform::testing::FakeWebEngine engine;
  platform::testing::FakeNetworkMonitor network;
  platform::testing::FakeUriOpener opener;
  platform::testing::FakeAlerts alerts;
  platform::testing::FakeDialogs dialogs;
  platform::testing::FakeDesktopSettings desktop;
  std::vector<platform::testing::FakeWindow*> windows;
  std::vector<platform::testing::FakeWebView*> views;

  // A web window on `url`, kept in `windows` and `views`; in `frame` when there is one (a
  // FakeWindow, kept in `windows` already).
  std::unique_ptr<MainWindowController> makeWebWindow(const Url& url, bool primary,
                                                      std::unique_ptr<platform::Window> frame = nullptr) {
    BridgeHostOptions bridge{OriginRules(*WebOrigin::from_string(origin), false)};
    bridge.log = [](std::string_view) {};
    WebContentServices services{loop, network, opener, alerts, dialogs, desktop, [](std::string_view) {}};
    auto content = std::make_unique<WebContentController>(engine, services, bridge, WebViewLook{}, url);
    views.push_back(engine.views.back());
    if (!frame) {
      auto w = std::make_unique<platform::testing::FakeWindow>();
      windows.push_back(w.get());
      frame = std::move(w);
    }
    return std::make_unique<MainWindowController>(std::move(frame), std::move(content), primary, desktop, nullptr);
  }
};

}  // namespace quillet::testing
