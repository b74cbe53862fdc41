#include "quillet/window/main_window_controller.h"

#include <cmath>
#include <sstream>

namespace quillet {

namespace {
constexpr double kHeaderGap = 12;
constexpr double kLeadingFallback = 86;
constexpr const char* kDefaultTitle = "Quillet";

Value inset_value(double buttons, double zoom) {
  if (buttons <= 0) return Value(0);
  return std::round(buttons + kHeaderGap) / zoom;  // std::round takes halves away from zero
}
}  // namespace

Object titlebar_payload(double zoom, const std::optional<platform::ButtonInsets>& insets, bool full_screen) {
  zoom = std::isfinite(zoom) ? std::max(zoom, 0.1) : 1.0;
  Object payload;
  payload["height"] = MainWindowController::kTitlebarHeight / zoom;
  payload["fullScreen"] = full_screen;
  if (full_screen) {
    payload["leading"] = 0;
    payload["trailing"] = 0;
  } else if (!insets) {
    payload["leading"] = kLeadingFallback / zoom;
    payload["trailing"] = 0;
  } else {
    payload["leading"] = inset_value(insets->leading, zoom);
    payload["trailing"] = inset_value(insets->trailing, zoom);
  }
  return payload;
}

std::string frame_text(const platform::WindowFrame& frame) {
  std::ostringstream out;
  if (frame.position) out << frame.position->x << ' ' << frame.position->y << ' ';
  out << frame.width << ' ' << frame.height;
  return out.str();
}

std::optional<platform::WindowFrame> frame_from_text(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<long> n;
  long v = 0;
  while (n.size() < 5 && in >> v) n.push_back(v);
  if (!in.eof() || (n.size() != 2 && n.size() != 4)) return std::nullopt;
  for (long x : n) {
    if (x < -100000 || x > 100000) return std::nullopt;
  }
  platform::WindowFrame frame;
  if (n.size() == 4) frame.position = platform::WindowFrame::Position{int(n[0]), int(n[1])};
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
      is_primary_(is_primary),
      desktop_(desktop),
      frames_(is_primary ? frames : nullptr),
      self_(std::make_shared<MainWindowController*>(this)) {
  window_->setTitle(kDefaultTitle);
  window_->setSubtitle("");
  window_->setMinimumSize(kMinWidth, kMinHeight);
  window_->setContent(content_->web_view().view().nativeWidget());
  window_->setHeaderShown(true, kTitlebarHeight);
  content_->set_parent_window(window_->nativeHandle());

  std::optional<platform::WindowFrame> saved;
  if (frames_) {
    if (auto text = frames_->stringValue(kFrameKey)) saved = frame_from_text(*text);
  }
  if (saved) {
    window_->setFrame(*saved);
  } else {
    window_->setFrame({std::nullopt, kWidth, kHeight});
    window_->center();
  }

  platform::WindowEvents events;
  events.shouldClose = [this] {
    if (closed_ || !should_close()) return false;
    save_frame();
    closed_ = true;  // the toolkit closes the window itself
    return true;
  };
  events.minimizeRequested = [this] { minimize(); };
  events.becameActive = [this] {
    if (delegate) delegate->window_controller_did_become_key(*this);
  };
  events.fullScreenChanged = [this](bool full) {
    update_titlebar(full);
    if (on_menus_changed) on_menus_changed();  // "Enter Full Screen" becomes "Exit Full Screen"
  };
  events.frameChanged = [this] { save_frame(); };
  window_->setEvents(std::move(events));

  std::weak_ptr<MainWindowController*> weak = self_;
  content_->web_view().on_zoom_change = [weak] {
    if (auto self = weak.lock(); self && *self) (*self)->update_titlebar();
  };
  content_->bridge().on_connection_change = [weak](bool connected) {
    if (auto self = weak.lock(); self && *self) (*self)->connection_changed(connected);
  };
}

MainWindowController::~MainWindowController() {
  *self_ = nullptr;
  content_->bridge().on_connection_change = nullptr;
  content_->web_view().on_zoom_change = nullptr;
  window_->setEvents({});
}

void MainWindowController::send_command(const std::string& id) { content_->bridge().send("command", Object{{"id", id}}); }

void MainWindowController::navigate(const Route& route) {
  content_->bridge().send("navigate", Object{{"route", route.foundation_object()}});
}

bool MainWindowController::is_command_available(const std::string& id) const {
  if (!content_->bridge().connected()) return false;
  auto it = commands_.find(id);
  return it != commands_.end() && it->second.enabled;
}

void MainWindowController::apply(const PageState& state) {
  state_ = state;
  window_->setTitle(state.title.empty() ? kDefaultTitle : state.title);
}

void MainWindowController::apply_commands(std::vector<PageCommand> commands) {
  commands_.clear();
  for (const auto& c : commands) commands_.insert_or_assign(c.id, c);
  command_order_ = std::move(commands);
}

void MainWindowController::drag_window() {
  if (!header_in_titlebar_ || closed_) return;
  auto press = content_->web_view().last_mouse_down();
  if (!press || press->button != 1 || !window_->primaryButtonHeld()) return;
  window_->beginMoveDrag(*press);
}

void MainWindowController::titlebar_double_clicked() {
  if (!header_in_titlebar_ || closed_) return;
  switch (desktop_.titlebarDoubleClick()) {
    case platform::TitlebarDoubleClick::minimize: minimize(); break;
    case platform::TitlebarDoubleClick::none: break;
    case platform::TitlebarDoubleClick::toggleMaximize: window_->toggleMaximize(); break;
  }
}

void MainWindowController::update_titlebar(std::optional<bool> full_screen) {
  if (!header_in_titlebar_ || closed_) return;
  const bool full = full_screen.value_or(window_->isFullScreen());
  content_->bridge().send("titlebar", titlebar_payload(content_->web_view().view().zoom(), window_->buttonInsets(), full));
}

void MainWindowController::connection_changed(bool connected) {
  if (!closed_) {
    header_in_titlebar_ = connected;
    window_->setHeaderShown(!connected, kTitlebarHeight);
    update_titlebar();
  }
  if (!connected) {
    if (delegate) delegate->window_controller_did_disconnect(*this);
    state_ = PageState{};
    commands_.clear();
    command_order_.clear();
    if (!closed_) {
      window_->setTitle(kDefaultTitle);
      window_->setSubtitle("");
    }
  }
  if (on_menus_changed) on_menus_changed();
}

void MainWindowController::minimize() {
  if (closed_) return;
  if (is_primary_ && !window_->isFullScreen()) {
    close_requested();
    return;
  }
  window_->minimize();
}

bool MainWindowController::should_close() { return delegate ? delegate->window_controller_should_close(*this) : true; }

void MainWindowController::close_requested() {
  if (closed_ || !should_close()) return;
  save_frame();
  closed_ = true;
  window_->close();
}

void MainWindowController::save_frame() {
  if (!frames_ || closed_) return;
  (void)frames_->set(kFrameKey, frame_text(window_->frame()));
}

}  // namespace quillet
