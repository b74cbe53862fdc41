/*
 * Connects the recording pill, the microphone watchers, the notifier, the tray's status controller
 * and the summon animator with each other and with the application. Page reports come in through
 * Adapters, showing and hiding through Summoner, and the tray's choices through the callbacks made
 * in statusActions. The application is known only between attach(app) and attach(nullptr), so
 * callbacks that need it test the pointer first. launched() brings the tray and the detection up
 * to date once the application runs, and terminate() stops both watchers.
 */
#include "quillet/application/desktop_services.h"

#include <optional>
#include <utility>

#include "quillet/window/main_window_controller.h"

namespace quillet {

// What the page dispatch tells the pill, the call-end monitor, the notifier and the tray.
class DesktopServices::Adapters final : public CaptureReportPill,
                                         public CallEndMonitoring,
                                         public PageNotifier,
                                         public StatusIndicators {
 public:
  // Only the reference may be kept here: the adapters are made in the initializer list, before
  // status_ exists.
  explicit Adapters(DesktopServices& d) : d_(d) {}

  void update(const RecordingState& state) override { d_.pill_.update(state); }
  void start() override { d_.callEnds_.start(); }
  void stopAndReset() override { d_.callEnds_.stop(); }
  void notify(const PageNotification& n) override { d_.notifier_.notify(n.kind, n.title, n.body, n.route); }
  void captureStateChanged() override { d_.status_->captureStateChanged(); }
  void pageBadgeCount(std::optional<int64_t> count) override { d_.status_->setPageBadgeCount(count); }

 private:
  DesktopServices& d_;
};

// The primary window's show and hide through the summon animator.
class DesktopServices::Summoner final : public WindowSummoner {
 public:
  explicit Summoner(DesktopServices& d) : d_(d) {}

  bool animating() const override { return d_.summon_.isAnimating(); }
  std::string_view style() const override { return rawValue(d_.parts_.prefs.windowAnimation()); }

  // done is called on the path without an animation too, so a caller waiting for it is not left
  // hanging.
  void summon(MainWindowController& controller, uint32_t event_time, std::function<void()> done) override {
    auto window = windowFor(controller, event_time);
    if (!window) {
      controller.window().presentAt(event_time);
      if (done) done();
      return;
    }
    d_.summon_.summon(window, instant(), std::move(done));
  }

  void dismiss(MainWindowController& controller) override {
    auto window = windowFor(controller, 0);
    if (!window) return controller.window().hide();
    // The picture is taken before the dismissal starts, while the window is still on the screen. A
    // hidden window gives none, and the animator gets a null picture.
    auto image = controller.window().isVisible() ? window->snapshot() : nullptr;
    d_.summon_.dismiss(window, std::move(image), instant(), {});
  }

  void keepLook(MainWindowController& controller) override {
    auto window = windowFor(controller, 0);
    if (!window || !controller.window().isVisible()) return;
    // A failed snapshot keeps the look stored before.
    if (auto image = window->snapshot()) d_.summon_.lastLook = std::move(image);
  }

 private:
  // The web window as the animator sees it: shown and hidden as the application's window
  // (presented with the user action's time, so that the window manager gives it the focus),
  // its frame, opacity and picture from the toolkit.
  class Window final : public SummonWindow {
   public:
    // The application's window is held by reference and has to outlive this wrapper; the view is
    // shared and stays alive with it.
    Window(std::shared_ptr<SummonWindow> view, platform::Window& window, uint32_t time)
        : view_(std::move(view)), window_(window), time_(time) {}
    anim::Rect frame() const override { return view_->frame(); }
    double opacity() const override { return view_->opacity(); }
    void setOpacity(double value) override { view_->setOpacity(value); }
    void hide() override { window_.hide(); }
    void present() override { window_.presentAt(time_); }
    std::shared_ptr<const anim::Snapshot> snapshot() override { return view_->snapshot(); }

   private:
    std::shared_ptr<SummonWindow> view_;
    platform::Window& window_;
    uint32_t time_;
  };

  // Null means that there is nothing to animate: either no summonWindow function was given or it
  // found no view. Each call makes a new wrapper, since the event time belongs to one user action.
  std::shared_ptr<SummonWindow> windowFor(MainWindowController& controller, uint32_t time) {
    auto view = d_.parts_.summonWindow ? d_.parts_.summonWindow(controller) : nullptr;
    if (!view) return nullptr;
    return std::make_shared<Window>(std::move(view), controller.window(), time);
  }
  // Read anew for each show or hide, so a changed preference counts from the next one.
  bool instant() const { return d_.parts_.prefs.windowAnimation() == WindowAnimation::none; }

  DesktopServices& d_;
};

// The argument is moved from at once, so the other members take their pieces from parts_. This
// needs parts_ to be declared before them, because members are initialised in the order of their
// declaration.
DesktopServices::DesktopServices(DesktopParts parts)
    : parts_(std::move(parts)),
      notifier_(parts_.notifications, parts_.prefs),
      pill_(parts_.main, parts_.pillView, parts_.prefs),
      detector_(parts_.main, parts_.microphoneReader,
                audiokit::MeetingDetectorLogic(Preferences::bundleIdentifier(), kDetectDebounce, kDetectCooldown),
                parts_.readMicrophoneUsers),
      callEnds_(parts_.main, parts_.microphoneReader,
                 audiokit::CallEndWatch(Preferences::bundleIdentifier(), kCallEndGrace, kMinimumCall),
                 parts_.readMicrophoneUsers),
      summon_(parts_.main, parts_.summonHost),
      summoner_(std::make_unique<Summoner>(*this)),
      adapters_(std::make_unique<Adapters>(*this)) {
  if (parts_.log) {
    notifier_.log = parts_.log;
    callEnds_.log = parts_.log;
  }
  // Made before the callbacks below are set, since they use status_ without testing it.
  status_ = std::make_unique<StatusController>(parts_.prefs, parts_.makeStatusItem, parts_.badge, statusActions());

  // The tray item does not say where it is on the screen: a dismissed window has no home to
  // fly to (it leaves by the nearer screen edge) and nothing hops.
  summon_.home = [] { return std::optional<anim::Rect>(); };

  pill_.onCommand = [this](const std::string& command) { status_->runPillCommand(command); };
  pill_.onShowApp = [this] {
    // A window that is already shown is left alone. The 0 stands in for an event time, as the
    // pill's callback brings none.
    if (app_ && !app_->isShown()) app_->summonMainWindow(0);
  };
  // Without an application this answers that nothing is being captured.
  detector_.isCapturing = [this] { return app_ && app_->recording().isRunning(); };
  detector_.onDetected = [this](const audiokit::MeetingApp& app) { notifier_.meetingDetected(app); };
  callEnds_.onEnded = [this](const audiokit::MeetingApp& app) { status_->sendCallEnded(app); };
  notifier_.onCapture = [this](const audiokit::MeetingApp& app) { status_->captureDetectedMeeting(app); };
  notifier_.onOpen = [this](const std::optional<Route>& route) { status_->openRoute(route); };
}

DesktopServices::~DesktopServices() {
  // The callback set in launched() captures this object, so a helper that lives longer must not
  // keep it.
  if (parts_.helper) parts_.helper->onChange = nullptr;
}

// One object serves all four roles. The pointers are borrowed, so the dispatch must not use them
// after this object is destroyed.
void DesktopServices::addDispatchParts(PageDispatchParts& parts) {
  parts.pill = adapters_.get();
  parts.callEnds = adapters_.get();
  parts.notifier = adapters_.get();
  parts.status = adapters_.get();
}

WindowSummoner& DesktopServices::summoner() { return *summoner_; }

// The pointer is not owned. Pass null before the application is destroyed, or the callbacks would
// reach a dead object.
void DesktopServices::attach(AppActions* app) { app_ = app; }

MainWindowController* DesktopServices::primary() const { return app_ ? app_->primaryWindow() : nullptr; }

StatusController::Actions DesktopServices::statusActions() {
  StatusController::Actions a;
  a.isCapturing = [this] { return app_ && app_->recording().isRunning(); };
  // A window alone is not enough: its page must also have connected over the bridge.
  a.pageReady = [this] {
    MainWindowController* w = primary();
    return w && w->content().bridge().connected();
  };
  a.toggleMainWindow = [this] {
    if (app_) app_->toggleMainWindow(0);
  };
  a.quit = [this] {
    if (app_) app_->requestQuit();
  };
  a.bringWindowForward = [this] {
    if (app_) app_->showMainWindow();
  };
  a.showMainWindow = [this] {
    if (app_) app_->summonMainWindow(0);
  };
  // The activation policy is worked out again (it changes nothing on Linux: no dock icon).
  a.updateActivationPolicy = [this] {
    if (app_) app_->updateActivationPolicy();
  };
  // True says that there was a window to hand the command to, not that its page was connected or
  // acted on it. sendEvent and navigate answer in the same way.
  a.sendCommand = [this](const std::string& command) {
    MainWindowController* w = primary();
    if (!w) return false;
    w->sendCommand(command);
    return true;
  };
  a.sendEvent = [this](StatusController::PageWindow which, const std::string& type, const Object& payload) {
    // Either choice can be null, as the recording window need not exist even when the application
    // does.
    MainWindowController* w = which == StatusController::PageWindow::primary ? primary()
                              : app_                                        ? app_->recordingWindow()
                                                                            : nullptr;
    if (!w) return false;
    w->content().bridge().send(type, payload);
    return true;
  };
  a.navigate = [this](const Route& route) {
    MainWindowController* w = primary();
    if (!w) return false;
    w->navigate(route);
    return true;
  };
  a.startMeetingDetector = [this] { detector_.start(); };
  a.stopMeetingDetector = [this] { detector_.stop(); };
  // Without a helper the caller gets a default status, so it needs no separate case.
  a.helperStatus = [this] { return parts_.helper ? parts_.helper->status() : audiokit::HelperStatus{}; };
  a.standaloneHelperRunning = [this] { return parts_.standaloneHelper && parts_.standaloneHelper->running(); };
  return a;
}

void DesktopServices::launched() {
  // Set before the first update, so that a change of the helper's status from here on refreshes
  // the tray item.
  if (parts_.helper) parts_.helper->onChange = [this] { status_->refreshStatusItem(); };
  status_->updateStatusItem();
  status_->updateMeetingDetection();
}

void DesktopServices::terminate() {
  detector_.stop();
  callEnds_.stop();
}

}  // namespace quillet
