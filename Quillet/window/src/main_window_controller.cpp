/*
 * Joins a native window to the web page inside it and decides which of the two draws the header.
 * While the page's bridge is connected, the native header is hidden and the page receives
 * "titlebar" messages with the room to leave for the window buttons; on a disconnect the native
 * header returns and the page's title and commands are dropped. Closing asks the delegate, saves
 * the frame and then sets closed_, in that order, because saveFrame does nothing once closed_ is
 * set. Only the primary window keeps a frame store.
 */
#include "quillet/window/main_window_controller.h"

#include <cmath>
#include <sstream>

namespace quillet {

namespace {
constexpr double kHeaderGap = 12;
// Stands in for the leading inset when the window can't tell where its buttons are.
constexpr double kLeadingFallback = 86;
constexpr const char* kDefaultTitle = "Quillet";

// Rounds in window pixels and only then converts to page pixels: 66.4 + 12 = 78.4 becomes 78, and
// at zoom 1.25 the page gets 62.4. A side without buttons gets 0, with no gap.
Value insetValue(double buttons, double zoom) {
  if (buttons <= 0) return Value(0);
  return std::round(buttons + kHeaderGap) / zoom;  // std::round takes halves away from zero
}
}  // namespace

Object titlebarPayload(double zoom, const std::optional<platform::ButtonInsets>& insets, bool full_screen) {
  // The finite check comes first because std::max(NaN, 0.1) would return NaN. The lower bound
  // keeps a zero or negative zoom out of the divisions below.
  zoom = std::isfinite(zoom) ? std::max(zoom, 0.1) : 1.0;
  Object payload;
  payload["height"] = MainWindowController::kTitlebarHeight / zoom;
  payload["fullScreen"] = full_screen;
  // Full screen wins over any insets passed in.
  if (full_screen) {
    payload["leading"] = 0;
    payload["trailing"] = 0;
  } else if (!insets) {
    payload["leading"] = kLeadingFallback / zoom;
    payload["trailing"] = 0;
  } else {
    payload["leading"] = insetValue(insets->leading, zoom);
    payload["trailing"] = insetValue(insets->trailing, zoom);
  }
  return payload;
}

// Writes "x y width height", or just "width height" when the position is unknown; frameFromText
// tells the two apart by the count of numbers.
std::string frameText(const platform::WindowFrame& frame) {
  std::ostringstream out;
  if (frame.position) out << frame.position->x << ' ' << frame.position->y << ' ';
  out << frame.width << ' ' << frame.height;
  return out.str();
}

std::optional<platform::WindowFrame> frameFromText(std::string_view text) {
  std::istringstream in{std::string(text)};
  // Reading goes on to a fifth number so that overlong text is noticed: "1 2 3 4 5" gives five
  // entries and is refused, as is "a b", where reading stops before the end.
  std::vector<long> n;
  long v = 0;
  while (n.size() < 5 && in >> v) n.push_back(v);
  if (!in.eof() || (n.size() != 2 && n.size() != 4)) return std::nullopt;
  // The bounds are checked while the values are still long, so the casts to int below lose
  // nothing.
  for (long x : n) {
    if (x < -100000 || x > 100000) return std::nullopt;
  }
  platform::WindowFrame frame;
  if (n.size() == 4) frame.position = platform::WindowFrame::Position{int(n[0]), int(n[1])};
  // The size is the last two numbers in either form.
  frame.width = int(n[n.size() - 2]);
  frame.height = int(n[n.size() - 1]);
  if (frame.width <= 0 || frame.height <= 0) return std::nullopt;
  return frame;
}

MainWindowController::MainWindowController(std::unique_ptr<platform::Window> window,
                                           std::unique_ptr<WebContentController> content, bool is_primary,
                                           platform::DesktopSettings& desktop, platform::DefaultsStore* frames)
    : window_(std::move(window)),
      content_(std::move(content)),
      isPrimary_(is_primary),
      desktop_(desktop),
      frames_(is_primary ? frames : nullptr),
      self_(std::make_shared<MainWindowController*>(this)) {
  // Must come before setEvents below, since readyWindow installs handlers of its own that would
  // replace the controller's.
  readyWindow(*window_, frames_);
  window_->setContent(content_->webView().view().nativeWidget());
  content_->setParentWindow(window_->nativeHandle());

  platform::WindowEvents events;
  // Returning true lets the toolkit close the window, so this path doesn't call close() as
  // closeRequested does. A repeated request after that gets false.
  events.shouldClose = [this] {
    if (closed_ || !shouldClose()) return false;
    saveFrame();
    closed_ = true;  // the toolkit closes the window itself
    return true;
  };
  events.minimizeRequested = [this] { minimize(); };
  events.becameActive = [this] {
    if (delegate) delegate->windowControllerDidBecomeKey(*this);
  };
  // The new state is taken from the event instead of from the window's own answer.
  events.fullScreenChanged = [this](bool full) {
    updateTitlebar(full);
    if (onMenusChanged) onMenusChanged();  // "Fullscreen" becomes "Leave Fullscreen"
  };
  events.maximizedChanged = [this](bool) {
    if (onMenusChanged) onMenusChanged();  // "Maximize" becomes "Unmaximize"
  };
  events.frameChanged = [this] { saveFrame(); };
  window_->setEvents(std::move(events));

  // These callbacks belong to the content, so they hold a weak pointer to a cell with the
  // controller's address, not the address itself. The destructor empties the cell, and a late call
  // then does nothing.
  std::weak_ptr<MainWindowController*> weak = self_;
  content_->webView().onZoomChange = [weak] {
    if (auto self = weak.lock(); self && *self) (*self)->updateTitlebar();
  };
  content_->bridge().onConnectionChange = [weak](bool connected) {
    if (auto self = weak.lock(); self && *self) (*self)->connectionChanged(connected);
  };
}

// Works from its arguments alone, so a window can be prepared before it has a controller. A
// missing store, a missing entry or text that frameFromText refuses leads to the default size,
// centred.
void MainWindowController::readyWindow(platform::Window& window, platform::DefaultsStore* frames) {
  window.setTitle(kDefaultTitle);
  window.setSubtitle("");
  window.setMinimumSize(kMinWidth, kMinHeight);
  window.setHeaderShown(true, kTitlebarHeight);
  std::optional<platform::WindowFrame> saved;
  if (frames) {
    if (auto text = frames->stringValue(kFrameKey)) saved = frameFromText(*text);
  }
  // Again on a window readied and shown before: the same frame changes nothing.
  if (saved) {
    window.setFrame(*saved);
  } else {
    window.setFrame({std::nullopt, kWidth, kHeight});
    window.center();
  }
  platform::WindowEvents events;
  // Until a controller sets its own events, a request to close is refused.
  events.shouldClose = [] { return false; };
  window.setEvents(std::move(events));
}

MainWindowController::~MainWindowController() {
  *self_ = nullptr;
  // The members are destroyed after this body, so the callbacks are cut first and nothing raised
  // during their teardown comes back here.
  content_->bridge().onConnectionChange = nullptr;
  content_->webView().onZoomChange = nullptr;
  window_->setEvents({});
}

void MainWindowController::sendCommand(const std::string& id) { content_->bridge().send("command", Object{{"id", id}}); }

void MainWindowController::navigate(const Route& route) {
  content_->bridge().send("navigate", Object{{"route", route.foundation_object()}});
}

bool MainWindowController::isCommandAvailable(const std::string& id) const {
  if (!content_->bridge().connected()) return false;
  auto it = commands_.find(id);
  return it != commands_.end() && it->second.enabled;
}

void MainWindowController::apply(const PageState& state) {
  state_ = state;
  window_->setTitle(state.title.empty() ? kDefaultTitle : state.title);
}

void MainWindowController::applyCommands(std::vector<PageCommand> commands) {
  commands_.clear();
  // With duplicate ids the last one wins in the map, while commandOrder_ keeps both. The map is
  // filled by copying, before the vector is moved away.
  for (const auto& c : commands) commands_.insert_or_assign(c.id, c);
  commandOrder_ = std::move(commands);
}

void MainWindowController::dragWindow() {
  if (!headerInTitlebar_ || closed_) return;
  auto press = content_->webView().lastMouseDown();
  // The page's request arrives after the press itself, so the button may already be up; a drag
  // starts only while it is still held.
  if (!press || press->button != 1 || !window_->primaryButtonHeld()) return;
  window_->beginMoveDrag(*press);
}

void MainWindowController::titlebarDoubleClicked() {
  if (!headerInTitlebar_ || closed_) return;
  switch (desktop_.titlebarDoubleClick()) {
    case platform::TitlebarDoubleClick::minimize: minimize(); break;
    case platform::TitlebarDoubleClick::none: break;
    case platform::TitlebarDoubleClick::toggleMaximize: window_->toggleMaximize(); break;
  }
}

void MainWindowController::updateTitlebar(std::optional<bool> full_screen) {
  if (!headerInTitlebar_ || closed_) return;
  const bool full = full_screen.value_or(window_->isFullScreen());
  content_->bridge().send("titlebar", titlebarPayload(content_->webView().view().zoom(), window_->buttonInsets(), full));
}

void MainWindowController::connectionChanged(bool connected) {
  if (!closed_) {
    // Set before updateTitlebar, which checks it: a page that just connected gets its first
    // payload, one that left gets none.
    headerInTitlebar_ = connected;
    window_->setHeaderShown(!connected, kTitlebarHeight);
    updateTitlebar();
  }
  if (!connected) {
    // The delegate is told before the state and commands are cleared, so it can still read them.
    if (delegate) delegate->windowControllerDidDisconnect(*this);
    state_ = PageState{};
    commands_.clear();
    commandOrder_.clear();
    if (!closed_) {
      window_->setTitle(kDefaultTitle);
      window_->setSubtitle("");
    }
  }
  if (onMenusChanged) onMenusChanged();
}

void MainWindowController::minimize() {
  if (closed_) return;
  // Outside full screen, minimising the primary window is treated as a request to close it, and
  // the delegate may refuse.
  if (isPrimary_ && !window_->isFullScreen()) {
    closeRequested();
    return;
  }
  window_->minimize();
}

bool MainWindowController::shouldClose() { return delegate ? delegate->windowControllerShouldClose(*this) : true; }

void MainWindowController::closeRequested() {
  if (closed_ || !shouldClose()) return;
  saveFrame();
  // Set before close(), so events raised by closing find the window already closed.
  closed_ = true;
  window_->close();
}

void MainWindowController::saveFrame() {
  if (!frames_ || closed_) return;
  // Every write waits for the disk, and the window system tells the frame again as it maps
  // the window: a frame the store already holds is not written again.
  const std::string text = frameText(window_->frame());
  if (frames_->stringValue(kFrameKey) == text) return;
  (void)frames_->set(kFrameKey, text);
}

}  // namespace quillet
