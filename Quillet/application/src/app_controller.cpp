#include "quillet/application/app_controller.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <tuple>

#include "quillet/base/app_info.h"

#include "quillet/application/context_menu.h"
#include "quillet/application/window_placement.h"
#include "quillet/platform/window.h"
#include "quillet/speech/model_auto_download.h"

namespace quillet {

bool same_local_day(platform::Date at, platform::Date now) {
  auto day = [](platform::Date d) {
    std::time_t t = std::chrono::system_clock::to_time_t(d);
    std::tm tm{};
    localtime_r(&t, &tm);
    return std::tuple(tm.tm_year, tm.tm_yday);
  };
  return day(at) == day(now);
}

Url initial_url(const std::optional<LastPage>& last, const Url& server, platform::Date now) {
  // The server's root: its address with the path "/" and no query.
  Url root = page_url(server, {});
  if (!last || !same_local_day(last->at, now)) return root;
  auto stored = WebOrigin::from_url(last->address);
  auto ours = WebOrigin::from_url(server);
  if (!stored || !ours || !(*stored == *ours)) return root;
  return last->address;
}

// The application's windows as the page dispatch sees them.
class AppController::Windows final : public PageWindows {
 public:
  explicit Windows(AppController& app) : app_(app) {}

  struct Adapter final : PageWindow {
    MainWindowController* c = nullptr;
    void reveal() override { c->content().reveal(); }
    void apply_state(const PageState& state) override { c->apply(state); }
    void apply_commands(const std::vector<PageCommand>& commands) override { c->apply_commands(commands); }
    void drag_window() override { c->drag_window(); }
    void titlebar_double_clicked() override { c->titlebar_double_clicked(); }
    void set_subtitle(std::string_view subtitle) override { c->window().setSubtitle(std::string(subtitle)); }
    void* alert_parent() override { return c->window().isVisible() ? c->window().nativeHandle() : nullptr; }
  };

  PageWindow* adapter(MainWindowController* c) {
    if (!c) return nullptr;
    auto& a = adapters_[c];
    if (!a) {
      a = std::make_unique<Adapter>();
      a->c = c;
    }
    return a.get();
  }
  void forget(MainWindowController* c) { adapters_.erase(c); }
  MainWindowController* controller_of(const PageWindow* window) const {
    for (const auto& [c, a] : adapters_) {
      if (a.get() == window) return c;
    }
    return nullptr;
  }

  std::vector<MainWindowController*> controllers() const {
    std::vector<MainWindowController*> out;
    if (app_.primary_) out.push_back(app_.primary_.get());
    for (const auto& w : app_.extra_) out.push_back(w.get());
    return out;
  }

  PageWindow* window_for(const BridgeHost& host) override {
    for (auto* c : controllers()) {
      if (&c->content().bridge() == &host) return adapter(c);
    }
    return nullptr;
  }
  std::vector<PageWindow*> all() override {
    std::vector<PageWindow*> out;
    for (auto* c : controllers()) out.push_back(adapter(c));
    return out;
  }
  PageWindow* active() override { return adapter(app_.last_key_); }
  bool has_primary() override { return app_.primary_ != nullptr; }
  void update_menu_items() override { app_.update_menus(); }
  void apply_menu_commands(const std::vector<PageCommand>& commands) override {
    app_.menus_.apply(commands);
    app_.update_menus();
  }

 private:
  AppController& app_;
  std::map<MainWindowController*, std::unique_ptr<Adapter>> adapters_;
};

AppController::AppController(AppConfig config, LaunchArguments args, AppServices services)
    : config_(std::move(config)),
      args_(args),
      s_(std::move(services)),
      windows_(std::make_unique<Windows>(*this)),
      self_(std::make_shared<AppController*>(this)) {
  auto parts = s_.dispatch_parts;
  parts.windows = windows_.get();
  if (!parts.alerts) parts.alerts = &s_.alerts;
  std::weak_ptr<AppController*> weak = self_;
  if (!parts.send_appearance) {
    parts.send_appearance = [weak](BridgeHost& host) {
      if (auto self = weak.lock(); self && *self) (*self)->send_appearance(host);
    };
  }
  parts.show_context_menu = [weak](const BridgeMessage& request, BridgeHost& host, BridgeReply reply) {
    if (auto self = weak.lock(); self && *self) {
      (*self)->show_context_menu(request, host, std::move(reply));
    } else {
      reply(Object{{"id", nullptr}});
    }
  };
  dispatch_ = std::make_unique<PageDispatch>(std::move(parts));
}

AppController::~AppController() {
  *self_ = nullptr;
  offer_timer_.cancel();
  if (launched_) {
    ModelAutoDownload::shared().onProgress = nullptr;
    if (s_.desktop) s_.desktop->setOnAppearanceChange(nullptr);
  }
  for (auto* c : windows_->controllers()) {
    c->content().bridge().set_delegate(nullptr);
    c->delegate = nullptr;
  }
}

void AppController::log(std::string_view line) const {
  if (s_.log) s_.log(line);
}

platform::Date AppController::now() const { return s_.now ? s_.now() : std::chrono::system_clock::now(); }

void AppController::will_finish_launching() {
  if (s_.configure_audio_kit) s_.configure_audio_kit();
  launched_at_login_ = s_.launched_at_login && s_.launched_at_login();
}

void AppController::did_finish_launching() {
  if (launched_) return;
  launched_ = true;
  log(start_line(config_));
  menus_.build();
  update_menus();
  if (s_.restore_session) {
    // The steps below do not wait for the restore: only the first window does.
    std::weak_ptr<AppController*> weak = self_;
    s_.restore_session([weak] {
      auto self = weak.lock();
      if (self && *self && !(*self)->terminating_) (*self)->show_first_window();
    });
  } else {
    show_first_window();
  }
  // Every window's bar follows the background model download; pages hear of the desktop's
  // appearance settings when they change.
  std::weak_ptr<AppController*> weak = self_;
  ModelAutoDownload::shared().onProgress = [weak](std::optional<double> fraction) {
    if (auto self = weak.lock(); self && *self) (*self)->show_model_download_progress(fraction);
  };
  if (s_.desktop) {
    s_.desktop->setOnAppearanceChange([weak] {
      if (auto self = weak.lock(); self && *self) (*self)->appearance_changed();
    });
  }
  if (s_.on_launched) s_.on_launched();
}

Url AppController::initial_url() const {
  return quillet::initial_url(s_.prefs.lastPage(), config_.server_url, now());
}

void AppController::show_first_window() {
  if (primary_ || !s_.make_window) return;
  primary_ = s_.make_window(initial_url(), true);
  if (!primary_) return;
  attach(*primary_);
  std::weak_ptr<AppController*> weak = self_;
  primary_->content().on_url_change = [weak](const Url& url) {
    auto self = weak.lock();
    if (!self || !*self) return;
    auto status = (*self)->s_.prefs.setLastPage(LastPage{url, (*self)->now()});
    if (!status.ok()) (*self)->log("Could not store the last page: " + status.message());
  };
  primary_->content().on_reveal = [weak] {
    if (auto self = weak.lock(); self && *self) (*self)->handle_first_reveal();
  };
  last_key_ = primary_.get();
  primary_->content().start(ModelAutoDownload::shared().current);

  const bool background = args_.background || s_.prefs.d().boolValue(pref::background).value_or(false);
  const bool hidden_at_login =
      launched_at_login_ && s_.prefs.d().boolValue(pref::startHiddenAtLogin).value_or(true);
  if (!background && !hidden_at_login) {
    primary_->window().show();
    update_menus();  // the key window changed
    return;
  }
  log(launched_at_login_ ? "Starting in the background (opened at login)" : "Starting in the background");
  update_activation_policy();
}

void AppController::reopen() {
  if (!launched_) {
    did_finish_launching();
    return;
  }
  // With a window visible, a second launch brings the application forward through a visible
  // window and shows nothing that is hidden (the primary window may have been sent away).
  std::vector<MainWindowController*> visible;
  for (auto* c : windows_->controllers()) {
    if (c->window().isVisible()) visible.push_back(c);
  }
  if (visible.empty()) return summon_main_window();
  const bool last_visible = std::find(visible.begin(), visible.end(), last_key_) != visible.end();
  (last_visible ? last_key_ : visible.front())->window().show();
}

void AppController::show_main_window() {
  if (!primary_) return;
  primary_->window().show();
  last_key_ = primary_.get();
}

bool AppController::application_active() const {
  for (auto* c : windows_->controllers()) {
    if (c->window().isActive()) return true;
  }
  return s_.settings_active && s_.settings_active();
}

void AppController::summon_main_window(uint32_t event_time) {
  if (!primary_) return;
  auto& window = primary_->window();
  if (window.isVisible() && s_.summoner && !s_.summoner->animating() && !application_active() &&
      !window.isMinimized() && !window.isFullScreen()) {
    // Visible behind other applications: it leaves with its current look and comes back
    // with the animation on the screen under the pointer, as a hidden window would.
    s_.summoner->keep_look(*primary_);
    window.hide();
  }
  if (!window.isVisible() && !(s_.summoner && s_.summoner->animating())) {
    // A hidden window comes back on the monitor where the user is working.
    if (auto placed = placed_on_pointer_screen(window.frame(), window.pointerWorkArea())) window.setFrame(*placed);
  }
  // A window that comes back from hidden runs the offers it kept (0.8 s after it is back).
  const bool was_hidden = !window.isVisible();
  std::weak_ptr<AppController*> weak = self_;
  auto offers = [weak] {
    if (auto self = weak.lock(); self && *self) (*self)->schedule_offers(kOffersAfterSummon);
  };
  if (window.isVisible() || !s_.summoner) {
    window.presentAt(event_time);
    if (was_hidden) offers();
  } else if (!s_.summoner->animating()) {
    s_.summoner->summon(*primary_, event_time, offers);
  }
  last_key_ = primary_.get();
}

bool AppController::is_shown() const {
  if (!primary_) return false;
  const auto& window = primary_->window();
  return window.isVisible() && window.isActive() && !window.isMinimized();
}

void AppController::toggle_main_window(uint32_t event_time) {
  if (!primary_) return;
  if (s_.summoner && s_.summoner->animating()) return;
  auto& window = primary_->window();
  const bool shown = is_shown();
  const std::string_view style = s_.summoner ? s_.summoner->style() : "none";
  log(std::string("Show Quillet: ") + (shown ? "back to the background" : "summoned") + " (" + std::string(style) +
      ")");
  if (!shown || window.isFullScreen()) {
    summon_main_window(event_time);
  } else if (s_.summoner) {
    s_.summoner->dismiss(*primary_);
  } else {
    window.hide();
  }
}

MainWindowController* AppController::recording_window() const {
  return windows_->controller_of(dispatch_->recording_window());
}

void AppController::request_quit() {
  if (should_terminate() == TerminateReply::now) {
    quit_pending_ = true;
    reply_to_termination(true);
  }
}

TerminateReply AppController::should_terminate() {
  if (terminating_) return TerminateReply::now;
  if (!recording().is_running()) {
    will_quit();
    return TerminateReply::later;
  }
  // A capture is running: ask once; a second quit while the question is up asks nothing more.
  if (confirming_) return TerminateReply::later;
  confirming_ = true;
  quit_pending_ = true;
  show_main_window();
  platform::Alert alert;
  alert.style = platform::Alert::Style::critical;
  alert.message = "A meeting is being captured";
  alert.informative = "Quitting stops the capture. The transcript so far is saved.";
  alert.buttons = {{"Quit", true}, {"Cancel", false}};
  alert.returnButton = 1;  // Return cancels
  alert.escapeButton = 1;
  void* parent = nullptr;
  if (primary_ && primary_->window().isVisible()) parent = primary_->window().nativeHandle();
  if (!parent && s_.activate) s_.activate();
  std::weak_ptr<AppController*> weak = self_;
  s_.alerts.show(alert, parent, [weak](size_t button) {
    auto self = weak.lock();
    if (!self || !*self) return;
    (*self)->confirming_ = false;
    // A quit confirmed meanwhile (a signal) goes ahead as it is: the question no longer
    // takes it back nor tells the page a second time.
    if ((*self)->terminating_) return;
    if (button == 0) {
      (*self)->will_quit();
    } else {
      (*self)->reply_to_termination(false);
    }
  });
  return TerminateReply::later;
}

void AppController::quit_confirmed() {
  if (terminated_) return;
  if (terminating_) {
    quit_pending_ = true;
    reply_to_termination(true);
    return;
  }
  will_quit();
}

void AppController::will_quit() {
  terminating_ = true;
  quit_pending_ = true;
  if (primary_ && primary_->content().bridge().connected()) {
    std::weak_ptr<AppController*> weak = self_;
    primary_->content().bridge().request("willQuit", Object{}, kWillQuitTimeout, [weak](const PageRequestResult&) {
      if (auto self = weak.lock(); self && *self) (*self)->reply_to_termination(true);
    });
    return;
  }
  reply_to_termination(true);
}

void AppController::reply_to_termination(bool terminate) {
  if (!quit_pending_ || terminated_) return;
  quit_pending_ = false;
  if (!terminate) return;
  will_terminate();
  if (s_.terminate) s_.terminate();
}

void AppController::will_terminate() {
  terminated_ = true;
  if (s_.on_terminate) s_.on_terminate();
}

bool AppController::window_controller_should_close(MainWindowController& controller) {
  if (&controller == primary_.get()) {
    // The primary window is hidden, never closed: with the animation unless it is full
    // screen or an animation runs.
    const bool animate = s_.summoner && !s_.summoner->animating() && !controller.window().isFullScreen();
    if (animate) {
      s_.summoner->dismiss(controller);
    } else {
      controller.window().hide();
    }
    if (last_key_ == &controller) last_key_ = nullptr;
    update_activation_policy();
    return false;
  }
  dispatch_->window_closed(*windows_->adapter(&controller));
  if (s_.stop_capture_of) s_.stop_capture_of(controller.content().bridge());
  if (last_key_ == &controller) last_key_ = primary_.get();
  // The toolkit closes the window after this answer; the controller goes on the next turn.
  std::weak_ptr<AppController*> weak = self_;
  auto* target = &controller;
  s_.main.post([weak, target] {
    auto self = weak.lock();
    if (!self || !*self) return;
    auto& extra = (*self)->extra_;
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      if (it->get() == target) {
        (*self)->windows_->forget(target);
        extra.erase(it);
        break;
      }
    }
    (*self)->update_activation_policy();
  });
  return true;
}

void AppController::window_controller_did_become_key(MainWindowController& controller) {
  last_key_ = &controller;
  menus_.apply(controller.command_order());
  update_menus();
}

void AppController::attach(MainWindowController& controller) {
  controller.delegate = this;
  controller.content().bridge().set_delegate(dispatch_.get());
  std::weak_ptr<AppController*> weak = self_;
  controller.on_menus_changed = [weak] {
    if (auto self = weak.lock(); self && *self) (*self)->update_menus();
  };
}

MainWindowController* AppController::active_window() const {
  if (last_key_) return last_key_;
  return primary_.get();
}

bool AppController::action_available(const std::string& action) const {
  // Nothing here checks for updates: no update framework exists on Linux.
  if (action == "checkForUpdates") return false;
  if (action == "showSettings") return static_cast<bool>(s_.show_settings);
  if (action == "toggleFullScreen") {
    auto* w = active_window();
    return w && w->window().isVisible();
  }
  if (action == "printPage") {
    auto* w = active_window();
    return w && (w->is_command_available("note.print") || s_.print_window);
  }
  if (action == "performClose" && s_.settings_active && s_.settings_active()) return true;
  if (action == "reloadPage" || action == "performClose" || action == "performMiniaturize" ||
      action == "performZoom" || editing_command(action)) {
    return active_window() != nullptr;
  }
  return true;
}

void AppController::update_menus() {
  if (menus_.menu().empty()) return;
  auto* active = active_window();
  const bool full_screen = active && active->window().isFullScreen();
  menus_.set_title_of_action("toggleFullScreen", full_screen ? "Exit Full Screen" : "Enter Full Screen");
  menus_.update_enabled([active](const std::string& id) { return active && active->is_command_available(id); },
                        [this](const std::string& action) { return action_available(action); });
  auto nodes = menu_nodes(menus_.menu());
  // The toolkit rebuilds its menus on every change: only a real change reaches it.
  const bool changed = nodes.nodes != nodes_.nodes || menus_set_ == 0;
  nodes_ = std::move(nodes);
  if (changed && s_.set_menu) {
    ++menus_set_;
    s_.set_menu(nodes_.nodes);
  }
}

void AppController::run_menu_action(const std::string& action) {
  auto* active = active_window();
  if (auto id = nodes_.command_of_action.find(action); id != nodes_.command_of_action.end()) {
    if (active && active->is_command_available(id->second)) active->send_command(id->second);
    return;
  }
  if (!action_available(action)) return;
  if (auto editing = editing_command(action)) {
    if (active) active->content().web_view().view().executeEditingCommand(*editing);
    return;
  }
  auto open = [this](const std::string& uri) {
    if (s_.opener) s_.opener->open(uri);
  };
  const double zoom = s_.prefs.d().doubleValue(pref::pageZoom).value_or(1.0);
  if (action == "quit") {
    request_quit();
  } else if (action == "showAbout") {
    show_about();
  } else if (action == "showAccountSettings") {
    if (primary_ && primary_->window().isVisible()) {
      show_main_window();
    } else {
      summon_main_window();
    }
    if (primary_) primary_->navigate(Route{"settings", std::nullopt, std::nullopt, std::nullopt});
  } else if (action == "newWindow") {
    new_window();
  } else if (action == "showSettings") {
    s_.show_settings();
  } else if (action == "printPage") {
    if (active && active->is_command_available("note.print")) {
      active->send_command("note.print");
    } else if (active && s_.print_window) {
      s_.print_window(*active);
    }
  } else if (action == "reloadPage") {
    if (active) active->content().web_view().view().reload();
  } else if (action == "zoomIn") {
    zoom_to(zoomed_in(zoom));
  } else if (action == "zoomOut") {
    zoom_to(zoomed_out(zoom));
  } else if (action == "zoomReset") {
    zoom_to(1.0);
  } else if (action == "openHelp") {
    open_help();
  } else if (action == "openAIHelp") {
    open(page_url(config_.server_url, {}).text() + "help/ai.html");
  } else if (action == "contactQuillet") {
    open(Preferences::contactURL().text());
  } else if (action == "performClose") {
    // Close acts on the window with the focus: the settings window, else the active web window.
    if (s_.settings_active && s_.settings_active()) {
      if (s_.close_settings) s_.close_settings();
    } else if (active) {
      active->close_requested();
    }
  } else if (action == "performMiniaturize") {
    if (active) active->minimize();
  } else if (action == "performZoom") {
    if (active) active->window().toggleMaximize();
  } else if (action == "toggleFullScreen") {
    toggle_full_screen();
  } else if (action == "arrangeInFront") {
    for (auto* c : windows_->controllers()) {
      if (c->window().isVisible()) c->window().show();
    }
  }
}

platform::AboutInfo about_info(const AppConfig& config) {
  return {"Quillet", config.version + " (" + config.build + ")",
          "A daily notebook with tasks, topics, search, AI and meeting capture.\n"
          "On-device speech by Larkspur (MIT)."};
}

void AppController::show_about() {
  if (s_.activate) s_.activate();
  auto* active = active_window();
  void* parent = active && active->window().isVisible() ? active->window().nativeHandle() : nullptr;
  if (s_.show_about) s_.show_about(about_info(config_), parent);
}

void AppController::open_help() {
  auto* active = active_window();
  if (active && active->is_command_available("help.open")) {
    if (active == primary_.get() && !active->window().isVisible()) {
      summon_main_window();
    } else {
      if (s_.activate) s_.activate();
      active->window().show();
    }
    active->send_command("help.open");
    return;
  }
  if (s_.opener) s_.opener->open(Preferences::faqURL().text());
}

void AppController::new_window() {
  if (!s_.make_window) return;
  auto w = s_.make_window(page_url(config_.server_url, {}), false);
  if (!w) return;
  attach(*w);
  w->content().start(ModelAutoDownload::shared().current);
  w->window().show();
  last_key_ = w.get();
  extra_.push_back(std::move(w));
  update_menus();
}

void AppController::broadcast(const std::string& type, const Object& payload) {
  for (auto* c : windows_->controllers()) c->content().bridge().send(type, payload);
}

void AppController::zoom_to(double zoom) {
  auto all = windows_->controllers();
  if (all.empty()) return;
  for (auto* c : all) {
    c->content().web_view().view().setZoom(zoom);
    (void)s_.prefs.d().set(pref::pageZoom, zoom);
    if (c->content().web_view().on_zoom_change) c->content().web_view().on_zoom_change();
  }
}

void AppController::window_controller_did_disconnect(MainWindowController& controller) {
  if (s_.stop_capture_of) s_.stop_capture_of(controller.content().bridge());
}

}  // namespace quillet

namespace quillet {

void AppController::show_context_menu(const BridgeMessage& request, BridgeHost& host, BridgeReply reply) {
  const Object none{{"id", nullptr}};
  if (open_context_menu_) {
    (*open_context_menu_)(none);
    open_context_menu_.reset();
  }
  MainWindowController* owner = nullptr;
  for (auto* c : windows_->controllers()) {
    if (&c->content().bridge() == &host) owner = c;
  }
  if (!owner || !s_.context_menus || !owner->window().isVisible()) {
    reply(none);
    return;
  }
  auto& view = owner->content().web_view().view();
  auto size = s_.context_menus->visibleSize(view.nativeWidget());
  if (!size) {
    reply(none);
    return;
  }
  auto menu = context_menu_request(request.payload, view.zoom(), size->first, size->second);
  open_context_menu_ = reply;
  const uint64_t seq = ++context_menu_seq_;
  std::weak_ptr<AppController*> weak = self_;
  s_.context_menus->popup(view.nativeWidget(), menu.entries, menu.x, menu.y,
                          [weak, reply, seq](std::optional<std::string> id) {
                            reply(Object{{"id", id ? Value(*id) : Value(nullptr)}});
                            auto self = weak.lock();
                            if (self && *self && (*self)->context_menu_seq_ == seq) (*self)->open_context_menu_.reset();
                          });
}

}  // namespace quillet
