/*
 * Wraps the platform's web view together with the bridge host that talks to its page. Construction
 * creates the view, attaches the bridge to it, then applies background, zoom and events;
 * destruction detaches the bridge first. The free functions hold the rules that need no view:
 * which context menu items stay, which stored zoom is usable and which origins are listed.
 */
#include "quillet/window/quillet_web_view.h"

#include <algorithm>

namespace quillet {

namespace {

bool removed(platform::ContextMenuItemKind kind) {
  using K = platform::ContextMenuItemKind;
  switch (kind) {
    case K::reload:
    case K::goBack:
    case K::goForward:
    case K::openLinkInNewWindow:
    case K::downloadLinkedFile:
    case K::openImageInNewWindow:
    case K::downloadImage:
    case K::openFrameInNewWindow:
    case K::openMediaInNewWindow:
    case K::downloadMedia:
    case K::showHideMediaControls:
    case K::toggleEnhancedFullScreen:
    case K::toggleFullScreen:
    case K::shareMenu:
    case K::inspectElement: return true;
    // Kinds not named above stay, separators included; the caller tidies those.
    default: return false;
  }
}

}  // namespace

std::vector<bool> filterContextMenu(const std::vector<platform::ContextMenuItemKind>& items) {
  using K = platform::ContextMenuItemKind;
  std::vector<bool> keep(items.size());
  for (size_t i = 0; i < items.size(); ++i) keep[i] = !removed(items[i]);
  // Separators only between items: none first or last, and never two in a row.
  bool after_item = false;
  // An index of items.size() means that no separator is waiting.
  size_t pending_separator = items.size();
  for (size_t i = 0; i < items.size(); ++i) {
    if (!keep[i]) continue;
    if (items[i] == K::separator) {
      keep[i] = false;
      // Only the first separator of a run is remembered, and only once an item has been kept
      // before it.
      if (after_item && pending_separator == items.size()) pending_separator = i;
      continue;
    }
    // A waiting separator is kept when a further item turns up, so a trailing one never is. Item,
    // separator, removed, separator, item keeps the first separator only.
    if (pending_separator != items.size()) keep[pending_separator] = true;
    pending_separator = items.size();
    after_item = true;
  }
  return keep;
}

double pageZoom(std::optional<double> stored) {
  // A value out of range gives 1.0 and not the nearest bound: 3.01 becomes 1.0. NaN fails both
  // comparisons and ends there too.
  if (stored && *stored >= 0.5 && *stored <= 3.0) return *stored;
  return 1.0;
}

platform::MessageHandlerSpec bridgeHandler() {
  return {std::string(Bridge::handler_name), BridgeHost::kMaxTransportBytes};
}

std::vector<std::string> trustedPageOrigins(const OriginRules& rules) {
  if (rules.allow_development) return {};
  std::vector<std::string> origins{rules.app_origin.description()};
  // Avoids listing the production origin twice when the application already runs from it.
  if (!(rules.app_origin == OriginRules::production())) origins.push_back(OriginRules::production().description());
  return origins;
}

QuilletWebView::QuilletWebView(platform::WebEngine& engine, platform::MainLoop& main, BridgeHostOptions bridge,
                               const WebViewLook& look)
    : view_(engine.createView()), bridge_(main, std::move(bridge)) {
  bridge_.attach(view_.get());
  const auto& [r, g, b, a] = look.background;
  view_->setBackgroundColor(r, g, b, a);
  view_->setZoom(pageZoom(look.storedPageZoom));
  // Installs the menu filter even if the owner never sets events.
  setEvents({});
}

// The bridge holds a plain pointer to the view, so it is cleared before the members are destroyed.
QuilletWebView::~QuilletWebView() { bridge_.attach(nullptr); }

void QuilletWebView::setEvents(platform::WebViewEvents events) {
  // Replaces any filter the caller supplied, so clearing the events with {} also keeps the menu
  // filtered.
  events.filterContextMenu = filterContextMenu;
  view_->setEvents(std::move(events));
}

}  // namespace quillet
