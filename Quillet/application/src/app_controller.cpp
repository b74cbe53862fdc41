/*
 * Runs the application's web windows, menus and quit, and connects them to the page dispatch.
 * willFinishLaunching comes first, then didFinishLaunching, which shows a window or a bare frame
 * and holds the page back until the session is restored and the launch steps are done. From then
 * on menu actions act on the window that lastKey_ names, or on the primary one. A quit goes
 * through willQuit to replyToTermination, where flags let the end happen once. Callbacks kept for
 * later hold a weak handle whose pointer the destructor nulls.
 */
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

// Compares the year and the day of the year in local time, so 23:59 and 00:01 are different days
// though two minutes apart. The year has to be part of it, because 1 January has tm_yday 0 in
// every year.
bool sameLocalDay(platform::Date at, platform::Date now) {
  auto day = [](platform::Date d) {
    std::time_t t = std::chrono::system_clock::to_time_t(d);
    std::tm tm{};
    localtime_r(&t, &tm);
    return std::tuple(tm.tm_year, tm.tm_yday);
  };
  return day(at) == day(now);
}

// Resumes the last page only when it was stored on the same local day and has the server's origin;
// otherwise the root opens. A page left at 23:50 is not resumed at 00:10, and one stored under
// another server is not loaded after the server changed. An address that yields no origin also
// leads to the root.
Url initialUrl(const std::optional<LastPage>& last, const Url& server, platform::Date now) {
  // The server's root: its address with the path "/" and no query.
  Url root = pageUrl(server, {});
  if (!last || !sameLocalDay(last->at, now)) return root;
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
    void applyState(const PageState& state) override { c->apply(state); }
    void applyCommands(const std::vector<PageCommand>& commands) override { c->applyCommands(commands); }
    void dragWindow() override { c->dragWindow(); }
    void titlebarDoubleClicked() override { c->titlebarDoubleClicked(); }
    void setSubtitle(std::string_view subtitle) override { c->window().setSubtitle(std::string(subtitle)); }
    void* alertParent() override { return c->window().isVisible() ? c->window().nativeHandle() : nullptr; }
  };

  // Makes the adapter on first use and hands out the same one afterwards, so the dispatch's window
  // pointers can be compared as identities, which controllerOf does to get back to the controller.
  // Null in gives null out, which active relies on.
  PageWindow* adapter(MainWindowController* c) {
    if (!c) return nullptr;
    auto& a = adapters_[c];
    if (!a) {
      a = std::make_unique<Adapter>();
      a->c = c;
    }
    return a.get();
  }
  // Has to run before the controller is destroyed: the adapter holds it by a raw pointer, and
  // controllerOf would go on handing out that address.
  void forget(MainWindowController* c) { adapters_.erase(c); }
  MainWindowController* controllerOf(const PageWindow* window) const {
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

  PageWindow* windowFor(const BridgeHost& host) override {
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
  // Unlike activeWindow this does not fall back to the primary window: once that was closed into
  // hiding and lastKey_ cleared, the dispatch gets null.
  PageWindow* active() override { return adapter(app_.lastKey_); }
  bool hasPrimary() override { return app_.primary_ != nullptr; }
  void updateMenuItems() override { app_.updateMenus(); }
  void applyMenuCommands(const std::vector<PageCommand>& commands) override {
    app_.menus_.apply(commands);
    app_.updateMenus();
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
  auto parts = s_.dispatchParts;
  parts.windows = windows_.get();
  if (!parts.alerts) parts.alerts = &s_.alerts;
  std::weak_ptr<AppController*> weak = self_;
  if (!parts.sendAppearance) {
    parts.sendAppearance = [weak](BridgeHost& host) {
      if (auto self = weak.lock(); self && *self) (*self)->sendAppearance(host);
    };
  }
  parts.showContextMenu = [weak](const BridgeMessage& request, BridgeHost& host, BridgeReply reply) {
    if (auto self = weak.lock(); self && *self) {
      (*self)->showContextMenu(request, host, std::move(reply));
    } else {
      reply(Object{{"id", nullptr}});
    }
  };
  dispatch_ = std::make_unique<PageDispatch>(std::move(parts));
}

// Nulls the shared handle first, so callbacks that still reach it do nothing, even while the
// members are being destroyed. The shared download hook and the desktop's hook are cleared only if
// didFinishLaunching set them. The windows are detached so that their end does not call back into
// this object.
AppController::~AppController() {
  *self_ = nullptr;
  offerTimer_.cancel();
  if (launched_) {
    ModelAutoDownload::shared().onProgress = nullptr;
    if (s_.desktop) s_.desktop->setOnAppearanceChange(nullptr);
  }
  for (auto* c : windows_->controllers()) {
    c->content().bridge().setDelegate(nullptr);
    c->delegate = nullptr;
  }
}

void AppController::log(std::string_view line) const {
  if (s_.log) s_.log(line);
}

platform::Date AppController::now() const { return s_.now ? s_.now() : std::chrono::system_clock::now(); }

// Has to run before didFinishLaunching, since showFirstWindow reads launchedAtLogin_ to decide
// whether to start hidden.
void AppController::willFinishLaunching() {
  if (s_.configureAudioKit) s_.configureAudioKit();
  launchedAtLogin_ = s_.launchedAtLogin && s_.launchedAtLogin();
}

void AppController::didFinishLaunching() {
  if (launched_) return;
  launched_ = true;
  log(startLine(config_));
  menus_.build();
  updateMenus();
  // Every window's bar follows the background model download; pages hear of the desktop's
  // appearance settings when they change.
  std::weak_ptr<AppController*> weak = self_;
  ModelAutoDownload::shared().onProgress = [weak](std::optional<double> fraction) {
    if (auto self = weak.lock(); self && *self) (*self)->showModelDownloadProgress(fraction);
  };
  if (s_.desktop) {
    s_.desktop->setOnAppearanceChange([weak] {
      if (auto self = weak.lock(); self && *self) (*self)->appearanceChanged();
    });
  }
  // The kept session is read from the keyring while the window is made; only the page waits
  // for it (its answer may come before restoreSession returns).
  if (s_.restoreSession) {
    // Set before the call because the answer may arrive inside it; set afterwards, it would stay
    // true and startFirstPage would never start the page.
    restoring_ = true;
    s_.restoreSession([weak] {
      auto self = weak.lock();
      if (!self || !*self) return;
      (*self)->restoring_ = false;
      (*self)->startFirstPage();
    });
  }
  showFirstWindow();
  // What the window does not need for its first frame starts once that frame is on the
  // screen: its content (the web engine and view) when only its frame shows yet, then the
  // tray, the shortcut, the sound server, the helper server, ...
  auto finish = [weak] {
    auto self = weak.lock();
    if (!self || !*self) return;
    AppController& app = **self;
    // Only the bare frame was shown so far: makePrimary takes it over for the full window, and
    // firstFrame_ is empty from then on.
    if (app.firstFrame_) {
      app.makePrimary(std::move(app.firstFrame_));
      app.updateMenus();  // the key window changed
    }
    if (app.s_.onLaunched) app.s_.onLaunched();
    app.launchStepsDone_ = true;
    app.startFirstPage();
  };
  if (platform::Window* first = primary_ ? &primary_->window() : firstFrame_.get()) {
    first->whenFirstDrawn(finish);
  } else {
    finish();
  }
}

// Called both when the session answer comes and when the launch steps end, in whichever order that
// happens. The first call that finds a primary window, no restore under way and the steps done
// starts the page; pageStarted_ turns later calls away, and once a quit is under way no page is
// started.
void AppController::startFirstPage() {
  if (!primary_ || pageStarted_ || restoring_ || !launchStepsDone_ || terminating_) return;
  pageStarted_ = true;
  primary_->content().start(ModelAutoDownload::shared().current);
}

Url AppController::initialUrl() const {
  return quillet::initialUrl(s_.prefs.lastPage(), config_.serverUrl, now());
}

// Makes the primary window, from `frame` when one is given, and wires it up. The extra windows of
// newWindow get no onUrlChange hook, so pages visited there do not change the page the next start
// resumes. primary_ stays null when no window could be made.
void AppController::makePrimary(std::unique_ptr<platform::Window> frame) {
  primary_ = s_.makeWindow(initialUrl(), true, std::move(frame));
  if (!primary_) return;
  attach(*primary_);
  std::weak_ptr<AppController*> weak = self_;
  primary_->content().onUrlChange = [weak](const Url& url) {
    auto self = weak.lock();
    if (!self || !*self) return;
    auto status = (*self)->s_.prefs.setLastPage(LastPage{url, (*self)->now()});
    if (!status.ok()) (*self)->log("Could not store the last page: " + status.message());
  };
  primary_->content().onReveal = [weak] {
    if (auto self = weak.lock(); self && *self) (*self)->handleFirstReveal();
  };
  lastKey_ = primary_.get();
}

// Shows a bare frame or a whole window, or makes the primary window without showing it. The launch
// argument or the background setting keeps it hidden, and so does a start at login unless
// startHiddenAtLogin is off: with no settings stored, a login start stays hidden while a start by
// hand shows the window.
void AppController::showFirstWindow() {
  if (primary_ || firstFrame_ || !s_.makeWindow) return;
  const bool background = args_.background || s_.prefs.d().boolValue(pref::background).value_or(false);
  const bool hidden_at_login =
      launchedAtLogin_ && s_.prefs.d().boolValue(pref::startHiddenAtLogin).value_or(true);
  if (!background && !hidden_at_login) {
    // The frame alone shows first where the toolkit can make it: its content follows its
    // first frame (didFinishLaunching).
    if (s_.makeFrame) firstFrame_ = s_.makeFrame();
    if (firstFrame_) {
      firstFrame_->show();
      return;
    }
    makePrimary(nullptr);
    if (!primary_) return;
    primary_->window().show();
    updateMenus();  // the key window changed
    return;
  }
  makePrimary(nullptr);
  if (!primary_) return;
  log(launchedAtLogin_ ? "Starting in the background (opened at login)" : "Starting in the background");
  updateActivationPolicy();
}

void AppController::reopen() {
  if (!launched_) {
    didFinishLaunching();
    return;
  }
  // With a window visible, a second launch brings the application forward through a visible
  // window and shows nothing that is hidden (the primary window may have been sent away).
  std::vector<MainWindowController*> visible;
  for (auto* c : windows_->controllers()) {
    if (c->window().isVisible()) visible.push_back(c);
  }
  if (visible.empty()) return summonMainWindow();
  const bool last_visible = std::find(visible.begin(), visible.end(), lastKey_) != visible.end();
  (last_visible ? lastKey_ : visible.front())->window().show();
}

void AppController::showMainWindow() {
  if (!primary_) return;
  primary_->window().show();
  lastKey_ = primary_.get();
}

bool AppController::applicationActive() const {
  for (auto* c : windows_->controllers()) {
    if (c->window().isActive()) return true;
  }
  return s_.settingsActive && s_.settingsActive();
}

// Brings the primary window forward in one of two ways: a visible one, or any when there is no
// summoner, is presented directly, while a hidden one is animated in. A window visible behind
// other applications is hidden on purpose first, so that it takes the second way. While an
// animation runs, nothing is hidden or moved and no second summon starts.
void AppController::summonMainWindow(uint32_t event_time) {
  if (!primary_) return;
  auto& window = primary_->window();
  if (window.isVisible() && s_.summoner && !s_.summoner->animating() && !applicationActive() &&
      !window.isMinimized() && !window.isFullScreen()) {
    // Visible behind other applications: it leaves with its current look and comes back
    // with the animation on the screen under the pointer, as a hidden window would.
    s_.summoner->keepLook(*primary_);
    window.hide();
  }
  if (!window.isVisible() && !(s_.summoner && s_.summoner->animating())) {
    // A hidden window comes back on the monitor where the user is working.
    if (auto placed = placedOnPointerScreen(window.frame(), window.pointerWorkArea())) window.setFrame(*placed);
  }
  // A window that comes back from hidden runs the offers it kept (0.8 s after it is back).
  const bool was_hidden = !window.isVisible();
  std::weak_ptr<AppController*> weak = self_;
  auto offers = [weak] {
    if (auto self = weak.lock(); self && *self) (*self)->scheduleOffers(kOffersAfterSummon);
  };
  if (window.isVisible() || !s_.summoner) {
    window.presentAt(event_time);
    if (was_hidden) offers();
  } else if (!s_.summoner->animating()) {
    s_.summoner->summon(*primary_, event_time, offers);
  }
  lastKey_ = primary_.get();
}

// A window that is visible behind another application does not count as shown, so toggleMainWindow
// summons it instead of sending it away.
bool AppController::isShown() const {
  if (!primary_) return false;
  const auto& window = primary_->window();
  return window.isVisible() && window.isActive() && !window.isMinimized();
}

void AppController::toggleMainWindow(uint32_t event_time) {
  if (!primary_) return;
  if (s_.summoner && s_.summoner->animating()) return;
  auto& window = primary_->window();
  const bool shown = isShown();
  const std::string_view style = s_.summoner ? s_.summoner->style() : "none";
  log(std::string("Show Quillet: ") + (shown ? "back to the background" : "summoned") + " (" + std::string(style) +
      ")");
  // A full screen window is not sent away: summonMainWindow only presents it again, as its hiding
  // step leaves full screen windows alone.
  if (!shown || window.isFullScreen()) {
    summonMainWindow(event_time);
  } else if (s_.summoner) {
    s_.summoner->dismiss(*primary_);
  } else {
    window.hide();
  }
}

MainWindowController* AppController::recordingWindow() const {
  return windows_->controllerOf(dispatch_->recordingWindow());
}

// shouldTerminate answers `now` only when a quit is already under way, so a second quit ends the
// application without waiting longer for the page. quitPending_ is set first because
// replyToTermination ignores an answer that no quit is waiting for.
void AppController::requestQuit() {
  if (shouldTerminate() == TerminateReply::now) {
    quitPending_ = true;
    replyToTermination(true);
  }
}

// Starts the quit, or asks first while a capture runs. `later` means that the outcome comes
// through replyToTermination, which may already have run inside willQuit when no page is
// connected.
TerminateReply AppController::shouldTerminate() {
  if (terminating_) return TerminateReply::now;
  if (!recording().isRunning()) {
    willQuit();
    return TerminateReply::later;
  }
  // A capture is running: ask once; a second quit while the question is up asks nothing more.
  if (confirming_) return TerminateReply::later;
  confirming_ = true;
  quitPending_ = true;
  showMainWindow();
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
      (*self)->willQuit();
    } else {
      (*self)->replyToTermination(false);
    }
  });
  return TerminateReply::later;
}

// Quits without the question, even during a capture. Called again while the page's answer is
// awaited, it ends the application at once; after the end it does nothing.
void AppController::quitConfirmed() {
  if (terminated_) return;
  if (terminating_) {
    quitPending_ = true;
    replyToTermination(true);
    return;
  }
  willQuit();
}

// terminating_ is set before the page is asked, so that a quit arriving meanwhile takes the short
// way and no first page starts any more. The page's result is not looked at: whatever it is, the
// quit goes on, and kWillQuitTimeout limits the wait.
void AppController::willQuit() {
  terminating_ = true;
  quitPending_ = true;
  if (primary_ && primary_->content().bridge().connected()) {
    std::weak_ptr<AppController*> weak = self_;
    primary_->content().bridge().request("willQuit", Object{}, kWillQuitTimeout, [weak](const PageRequestResult&) {
      if (auto self = weak.lock(); self && *self) (*self)->replyToTermination(true);
    });
    return;
  }
  replyToTermination(true);
}

// Lets the end happen once. A quit sets quitPending_ and the first answer uses it up; when a
// second quit has ended the application already, the page's late answer finds terminated_ set and
// returns. With `terminate` false the pending quit is withdrawn and nothing else happens.
void AppController::replyToTermination(bool terminate) {
  if (!quitPending_ || terminated_) return;
  quitPending_ = false;
  if (!terminate) return;
  willTerminate();
  if (s_.terminate) s_.terminate();
}

void AppController::willTerminate() {
  terminated_ = true;
  if (s_.onTerminate) s_.onTerminate();
}

// Answers whether the toolkit may close the window: no for the primary one, which is hidden
// instead. For an extra window the page's recording state and capture end first, while its
// controller still exists, and lastKey_ moves to the primary window so that it does not point to a
// destroyed one.
bool AppController::windowControllerShouldClose(MainWindowController& controller) {
  if (&controller == primary_.get()) {
    // The primary window is hidden, never closed: with the animation unless it is full
    // screen or an animation runs.
    const bool animate = s_.summoner && !s_.summoner->animating() && !controller.window().isFullScreen();
    if (animate) {
      s_.summoner->dismiss(controller);
    } else {
      controller.window().hide();
    }
    if (lastKey_ == &controller) lastKey_ = nullptr;
    updateActivationPolicy();
    return false;
  }
  dispatch_->pageGone(*windows_->adapter(&controller));
  if (s_.stopCaptureOf) s_.stopCaptureOf(controller.content().bridge());
  if (lastKey_ == &controller) lastKey_ = primary_.get();
  // The toolkit closes the window after this answer; the controller goes on the next turn.
  std::weak_ptr<AppController*> weak = self_;
  auto* target = &controller;
  // Erasing the controller right here would destroy it during the call that asks. The posted step
  // looks it up by address, so a second one for the same window finds nothing, and its adapter is
  // forgotten before the controller goes.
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
    (*self)->updateActivationPolicy();
  });
  return true;
}

// lastKey_ is set first because updateMenus checks the commands against the active window, which
// has to be this one by then.
void AppController::windowControllerDidBecomeKey(MainWindowController& controller) {
  lastKey_ = &controller;
  menus_.apply(controller.commandOrder());
  updateMenus();
}

void AppController::attach(MainWindowController& controller) {
  controller.delegate = this;
  controller.content().bridge().setDelegate(dispatch_.get());
  std::weak_ptr<AppController*> weak = self_;
  controller.onMenusChanged = [weak] {
    auto self = weak.lock();
    if (!self || !*self) return;
    (*self)->updateMenus();
    if ((*self)->s_.pagesChanged) (*self)->s_.pagesChanged();
  };
}

// lastKey_ is null after the primary window was closed into hiding; the menus then still act on
// the primary window. The result is null when neither exists.
MainWindowController* AppController::activeWindow() const {
  if (lastKey_) return lastKey_;
  return primary_.get();
}

// Decides both which menu items are enabled and whether runMenuAction carries an action out. A
// name without a rule here counts as available.
bool AppController::actionAvailable(const std::string& action) const {
  // Nothing here checks for updates: no update framework exists on Linux.
  if (action == "checkForUpdates") return false;
  if (action == "showSettings") return static_cast<bool>(s_.showSettings);
  if (action == "toggleFullScreen") {
    auto* w = activeWindow();
    return w && w->window().isVisible();
  }
  if (action == "printPage") {
    auto* w = activeWindow();
    return w && (w->isCommandAvailable("note.print") || s_.printWindow);
  }
  if (action == "performClose" && s_.settingsActive && s_.settingsActive()) return true;
  if (action == "reloadPage" || action == "performClose" || action == "performMiniaturize" ||
      action == "performZoom" || editingCommand(action)) {
    return activeWindow() != nullptr;
  }
  return true;
}

void AppController::updateMenus() {
  // The menu is empty until didFinishLaunching has built it, so earlier calls end here.
  if (menus_.menu().empty()) return;
  auto* active = activeWindow();
  const bool full_screen = active && active->window().isFullScreen();
  menus_.setTitleOfAction("toggleFullScreen", full_screen ? "Leave Fullscreen" : "Fullscreen");
  menus_.updateEnabled([active](const std::string& id) { return active && active->isCommandAvailable(id); },
                        [this](const std::string& action) { return actionAvailable(action); });
  auto nodes = menuNodes(menus_.menu());
  // The toolkit rebuilds its menus on every change: only a real change reaches it.
  const bool changed = nodes.nodes != nodes_.nodes || menusSet_ == 0;
  // Replaced even when the toolkit is not told, because runMenuAction looks commands up in nodes_.
  // The menusSet_ test above lets the first menu through although there is nothing to compare it
  // with.
  nodes_ = std::move(nodes);
  if (changed && s_.setMenu) {
    ++menusSet_;
    s_.setMenu(nodes_.nodes);
  }
}

// Tries three kinds in turn: a page command found under the action's name, an editing command for
// the web view, then the application's own actions. Availability is tested again at this point,
// since it can have changed after the menu was last updated.
void AppController::runMenuAction(const std::string& action) {
  auto* active = activeWindow();
  if (auto id = nodes_.commandOfAction.find(action); id != nodes_.commandOfAction.end()) {
    if (active && active->isCommandAvailable(id->second)) active->sendCommand(id->second);
    return;
  }
  if (!actionAvailable(action)) return;
  if (auto editing = editingCommand(action)) {
    if (active) active->content().webView().view().executeEditingCommand(*editing);
    return;
  }
  const double zoom = s_.prefs.d().doubleValue(pref::pageZoom).value_or(1.0);
  if (action == "quit") {
    requestQuit();
  } else if (action == "showAbout") {
    showAbout();
  } else if (action == "showAccountSettings") {
    if (primary_ && primary_->window().isVisible()) {
      showMainWindow();
    } else {
      summonMainWindow();
    }
    if (primary_) primary_->navigate(Route{"settings", std::nullopt, std::nullopt, std::nullopt});
  } else if (action == "newWindow") {
    newWindow();
  } else if (action == "showSettings") {
    s_.showSettings();
  } else if (action == "printPage") {
    if (active && active->isCommandAvailable("note.print")) {
      active->sendCommand("note.print");
    } else if (active && s_.printWindow) {
      s_.printWindow(*active);
    }
  } else if (action == "reloadPage") {
    if (active) active->content().webView().view().reload();
  } else if (action == "zoomIn") {
    zoomTo(zoomedIn(zoom));
  } else if (action == "zoomOut") {
    zoomTo(zoomedOut(zoom));
  } else if (action == "zoomReset") {
    zoomTo(1.0);
  } else if (action == "openHelp") {
    openHelp();
  } else if (action == "openAIHelp") {
    openAddress(pageUrl(config_.serverUrl, {}).text() + "help/ai.html");
  } else if (action == "contactQuillet") {
    openAddress(Preferences::contactURL().text());
  } else if (action == "performClose") {
    // Close acts on the window with the focus: the settings window, else the active web window.
    if (s_.settingsActive && s_.settingsActive()) {
      if (s_.closeSettings) s_.closeSettings();
    } else if (active) {
      active->closeRequested();
    }
  } else if (action == "performMiniaturize") {
    if (active) active->minimize();
  } else if (action == "performZoom") {
    if (active) active->window().toggleMaximize();
  } else if (action == "toggleFullScreen") {
    toggleFullScreen();
  } else if (action == "arrangeInFront") {
    for (auto* c : windows_->controllers()) {
      if (c->window().isVisible()) c->window().show();
    }
  }
}

platform::AboutInfo aboutInfo(const AppConfig& config) {
  return {"Quillet", config.version + " (" + config.build + ")",
          "A daily notebook with tasks, topics, search, AI and meeting capture.\n"
          "On-device speech by Larkspur, Quillet's own engine, running on ONNX Runtime (MIT)."};
}

void AppController::showAbout() {
  if (s_.activate) s_.activate();
  auto* active = activeWindow();
  void* parent = active && active->window().isVisible() ? active->window().nativeHandle() : nullptr;
  if (s_.showAbout) s_.showAbout(aboutInfo(config_), parent);
}

// Prefers the page's own help and falls back to the FAQ address. The window is brought up before
// the command is sent, through summonMainWindow only when it is the hidden primary window.
void AppController::openHelp() {
  auto* active = activeWindow();
  if (active && active->isCommandAvailable("help.open")) {
    if (active == primary_.get() && !active->window().isVisible()) {
      summonMainWindow();
    } else {
      if (s_.activate) s_.activate();
      active->window().show();
    }
    active->sendCommand("help.open");
    return;
  }
  openAddress(Preferences::faqURL().text());
}

void AppController::openAddress(const std::string& uri) {
  if (!s_.opener) return;
  std::weak_ptr<AppController*> weak = self_;
  s_.opener->open(uri, [weak, uri](const std::string& reason) {
    auto self = weak.lock();
    if (self && *self) (*self)->showCannotOpen(uri, reason);
  });
}

// Opens at the server's root instead of the last page and starts its page at once, without the
// conditions of startFirstPage. lastKey_ is taken before the move into extra_, which empties `w`
// but leaves the controller at the same address.
void AppController::newWindow() {
  if (!s_.makeWindow) return;
  auto w = s_.makeWindow(pageUrl(config_.serverUrl, {}), false, nullptr);
  if (!w) return;
  attach(*w);
  w->content().start(ModelAutoDownload::shared().current);
  w->window().show();
  lastKey_ = w.get();
  extra_.push_back(std::move(w));
  updateMenus();
}

void AppController::broadcast(const std::string& type, const Object& payload) {
  for (auto* c : windows_->controllers()) c->content().bridge().send(type, payload);
}

// One zoom holds for all web windows, as there is a single setting for it. Without a window
// nothing is applied or stored.
void AppController::zoomTo(double zoom) {
  auto all = windows_->controllers();
  if (all.empty()) return;
  for (auto* c : all) {
    c->content().webView().view().setZoom(zoom);
    (void)s_.prefs.d().set(pref::pageZoom, zoom);
    if (c->content().webView().onZoomChange) c->content().webView().onZoomChange();
  }
}

void AppController::windowControllerDidDisconnect(MainWindowController& controller) {
  // The page's capture stops with it, and so does the recording state it reported: a page
  // that does not come back never reports it idle.
  dispatch_->pageGone(*windows_->adapter(&controller));
  if (s_.stopCaptureOf) s_.stopCaptureOf(controller.content().bridge());
}

}  // namespace quillet

namespace quillet {

// Keeps one pending menu at a time: a request still waiting is answered with no choice before the
// new one is looked at, so its page is not left without an answer. A request from an unknown or
// hidden window gets that same answer and opens nothing.
void AppController::showContextMenu(const BridgeMessage& request, BridgeHost& host, BridgeReply reply) {
  const Object none{{"id", nullptr}};
  if (openContextMenu_) {
    (*openContextMenu_)(none);
    openContextMenu_.reset();
  }
  MainWindowController* owner = nullptr;
  for (auto* c : windows_->controllers()) {
    if (&c->content().bridge() == &host) owner = c;
  }
  if (!owner || !s_.contextMenus || !owner->window().isVisible()) {
    reply(none);
    return;
  }
  auto& view = owner->content().webView().view();
  auto size = s_.contextMenus->visibleSize(view.nativeWidget());
  if (!size) {
    reply(none);
    return;
  }
  auto menu = contextMenuRequest(request.payload, view.zoom(), size->first, size->second);
  openContextMenu_ = reply;
  // Tells the menus apart when a replaced one reports its end late: if menu 1 gave way to menu 2,
  // the callback of 1 finds contextMenuSeq_ at 2 and leaves the pending reply of menu 2 in place.
  const uint64_t seq = ++contextMenuSeq_;
  std::weak_ptr<AppController*> weak = self_;
  s_.contextMenus->popup(view.nativeWidget(), menu.entries, menu.x, menu.y,
                          [weak, reply, seq](std::optional<std::string> id) {
                            reply(Object{{"id", id ? Value(*id) : Value(nullptr)}});
                            auto self = weak.lock();
                            if (self && *self && (*self)->contextMenuSeq_ == seq) (*self)->openContextMenu_.reset();
                          });
}

}  // namespace quillet
