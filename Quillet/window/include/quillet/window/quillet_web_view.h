// The web view of every main window: the engine's view with its page bridge host, the
// application's context-menu filter, page zoom and background, and the last button press
// (for moving the window by the page's header).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "quillet/platform/web_engine.h"
#include "quillet/platform/web_view.h"
#include "quillet/window/bridge_host.h"

namespace quillet {

// Which context-menu items stay: every item but navigation, new-window, download, media and
// inspector items, with separators left only between items.
std::vector<bool> filterContextMenu(const std::vector<platform::ContextMenuItemKind>& items);

// The page zoom for a stored "pageZoom" default: the value when it lies in 0.5 to 3.0 (both
// included), else 1.0.
double pageZoom(std::optional<double> stored);

// The bridge's page message handler, "quillet", with its transport cap.
platform::MessageHandlerSpec bridgeHandler();

// The origins whose frames the web engine lets post and capture (WebEngineConfig::
// trustedOrigins): the application's and the production origin. None (any origin) where
// development servers are allowed, whose ports cannot be listed.
std::vector<std::string> trustedPageOrigins(const OriginRules& rules);

struct WebViewLook {
  std::optional<double> storedPageZoom;               // the "pageZoom" default
  std::array<double, 4> background{0.0, 0.0, 0.0, 1.0};  // shown where the page does not paint
};

class QuilletWebView {
 public:
  QuilletWebView(platform::WebEngine& engine, platform::MainLoop& main, BridgeHostOptions bridge,
                 const WebViewLook& look);
  ~QuilletWebView();
  QuilletWebView(const QuilletWebView&) = delete;
  QuilletWebView& operator=(const QuilletWebView&) = delete;

  platform::WebView& view() { return *view_; }
  BridgeHost& bridge() { return bridge_; }

  // The owner's view events; the context-menu filter is the view's own and stays.
  void setEvents(platform::WebViewEvents events);

  std::optional<platform::ButtonPress> lastMouseDown() const { return view_->lastButtonPress(); }

  // Called by the application after it changed this view's zoom; the window controller sets it.
  std::function<void()> onZoomChange;

 private:
  std::unique_ptr<platform::WebView> view_;
  BridgeHost bridge_;
};

}  // namespace quillet
