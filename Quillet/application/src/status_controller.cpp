/*
 * Keeps the tray item, its menu and the dock badge in step with the settings and the capture, and
 * passes the user's choices on to the page. The owner reports a change by calling
 * updateStatusItem, captureStateChanged or setPageBadgeCount, and the code then asks for the
 * current state. What it stores is the state last drawn, to spare menu rebuilds, and the page's
 * badge text, to show it again after a capture. An action left empty is skipped or gets a default.
 */
#include "quillet/application/status_controller.h"

#include "quillet/audiokit/audio_kit.h"
#include "quillet/url.h"

namespace quillet {

StatusController::StatusController(const Preferences& prefs, StatusItemFactory makeItem, platform::DockBadge& badge,
                                   Actions actions)
    : prefs_(prefs), makeItem_(std::move(makeItem)), badge_(badge), actions_(std::move(actions)) {}

StatusController::~StatusController() = default;

void StatusController::updateStatusItem() {
  const bool show = prefs_.d().boolValue(pref::showStatusItem).value_or(true);
  if (show) {
    if (!item_) {
      item_ = makeItem_();
      // An empty optional equals neither true nor false, so the refresh below can't return early.
      shownCapturing_.reset();  // a new item gets its whole menu
      shownPageReady_.reset();
    }
    refreshStatusItem();
    return;
  }
  // Off and already absent: leaving here keeps updateActivationPolicy to the calls that really
  // remove an item.
  if (!item_) return;
  item_.reset();
  shownCapturing_.reset();
  shownPageReady_.reset();
  if (actions_.updateActivationPolicy) actions_.updateActivationPolicy();
}

void StatusController::refreshStatusItem() {
  if (!item_) return;
  const bool cap = capturing();
  const bool ready = pageReady();
  // Helper status changes refresh too; the menu is rebuilt only when what it shows changes.
  if (shownCapturing_ == cap && shownPageReady_ == ready) return;
  shownCapturing_ = cap;
  shownPageReady_ = ready;
  const char* title = cap ? "Quillet: capturing a meeting" : "Quillet";
  item_->setIcon(cap ? platform::StatusIcon{kStatusIconCapturingName, kStatusIconCapturingFallback, title}
                     : platform::StatusIcon{kStatusIconName, kStatusIconFallback, title});
  item_->setTitle(title);
  std::vector<platform::StatusMenuItem> items;
  for (const StatusMenuEntry& entry : statusMenuEntries(cap, ready)) {
    if (!entry.action) {
      items.push_back(platform::StatusMenuItem::separatorItem());
      continue;
    }
    // The entry lives only as long as the loop, so the callback takes its own copy of the action.
    // It also holds this, so the controller must outlive the callbacks.
    const StatusMenuAction action = *entry.action;
    items.push_back({entry.title, [this, action] { runMenuAction(action); }, false, entry.enabled});
  }
  item_->setMenu(std::move(items), kStatusMenuMiddleClickEntry);
}

void StatusController::runMenuAction(StatusMenuAction action) {
  switch (action) {
    case StatusMenuAction::showQuillet:
      if (actions_.toggleMainWindow) actions_.toggleMainWindow();
      break;
    case StatusMenuAction::today:
      dockToday();
      break;
    case StatusMenuAction::toggleCapture:
      toggleCapture();
      break;
    case StatusMenuAction::quit:
      if (actions_.quit) actions_.quit();
      break;
  }
}

void StatusController::captureStateChanged() {
  refreshStatusItem();
  // The label is worked out afresh, so a count held back during a capture comes up when the
  // capture ends.
  badge_.setBadge(dockBadgeLabel());
}

void StatusController::setPageBadgeCount(std::optional<int64_t> count) {
  const bool on = prefs_.d().boolValue(pref::dockBadge).value_or(false);
  // With the setting on, 4 gives "4", while 0, -2 or no count give no text. The result is stored
  // even during a capture.
  dockBadgeText_ = on && count && *count >= 1 ? std::optional<std::string>(std::to_string(*count)) : std::nullopt;
  // The capture mark must stay up; the new text waits for captureStateChanged.
  if (!capturing()) badge_.setBadge(dockBadgeText_);
}

void StatusController::clearPageBadge() {
  dockBadgeText_.reset();
  // During a capture this sends the capture mark again, so only the stored count is lost.
  badge_.setBadge(dockBadgeLabel());
}

std::optional<std::string> StatusController::dockBadgeLabel() const {
  return capturing() ? std::optional<std::string>(kCaptureBadge) : dockBadgeText_;
}

void StatusController::dockToday() {
  if (actions_.bringWindowForward) actions_.bringWindowForward();
  if (actions_.sendCommand) actions_.sendCommand("go.today");
}

void StatusController::toggleCapture() {
  // Decided when chosen, not when the menu was built: the page may have moved on since.
  const char* command = captureToggleCommand(capturing());
  if (actions_.bringWindowForward) actions_.bringWindowForward();
  if (actions_.sendCommand) actions_.sendCommand(command);
}

void StatusController::runPillCommand(const std::string& command) {
  // Only this command needs the window, which is shown before the page hears of it.
  if (command == "meeting.open" && actions_.showMainWindow) actions_.showMainWindow();
  if (actions_.sendCommand) actions_.sendCommand(command);
}

void StatusController::updateMeetingDetection() {
  if (prefs_.d().boolValue(pref::meetingDetection).value_or(true)) {
    if (actions_.startMeetingDetector) actions_.startMeetingDetector();
  } else if (actions_.stopMeetingDetector) {
    actions_.stopMeetingDetector();
  }
}

// Tries the recording page first and turns to the primary page only if that send reports false, so
// one ended call isn't told twice. If both report false, the event is dropped.
void StatusController::sendCallEnded(const audiokit::MeetingApp& app) {
  if (!actions_.sendEvent) return;
  const Object payload{{"app", app.key}, {"name", app.name}, {"id", app.bundleId}};
  if (!actions_.sendEvent(PageWindow::recording, "callEnded", payload)) {
    actions_.sendEvent(PageWindow::primary, "callEnded", payload);
  }
}

void StatusController::captureDetectedMeeting(const audiokit::MeetingApp& app) {
  if (actions_.bringWindowForward) actions_.bringWindowForward();
  if (actions_.sendEvent) {
    actions_.sendEvent(PageWindow::primary, "meetingDetected", Object{{"app", app.key}, {"bundleId", app.bundleId}});
  }
}

void StatusController::openRoute(const std::optional<Route>& route) {
  if (actions_.bringWindowForward) actions_.bringWindowForward();
  // Without a route the window still comes forward, but the page is sent nowhere.
  if (route && actions_.navigate) actions_.navigate(*route);
}

// Reads its inputs on each call, so a changed setting shows at once. A missing callback counts as
// no standalone helper, a default HelperStatus, or the build's own answer on browsers.
std::string StatusController::browserHelperStatus() const {
  return browserHelperStatus(prefs_.d().boolValue(pref::serveBrowsers).value_or(true),
                             actions_.standaloneHelperRunning && actions_.standaloneHelperRunning(),
                             actions_.helperStatus ? actions_.helperStatus() : audiokit::HelperStatus{},
                             prefs_.helperPort(),
                             actions_.browsersAllowed ? actions_.browsersAllowed() : buildAllowsBrowsers());
}

bool StatusController::buildAllowsBrowsers() { return !audiokit::HelperInfo::builtInOrigins().empty(); }

std::string StatusController::browserHelperStatus(bool serveBrowsers, bool standaloneHelperRunning,
                                                  const audiokit::HelperStatus& status, int helperPort,
                                                  bool browsersAllowed) {
  using Kind = audiokit::ServerState::Kind;
  // The order decides which fact wins: off hides everything else, and a standalone helper hides
  // the server state.
  if (!serveBrowsers) return "Browsers: off";
  if (standaloneHelperRunning) return "Browsers: served by Quillet Audio Helper";
  switch (status.server.kind) {
    case Kind::stopped:
      return "Browsers: starting\u2026";
    case Kind::listening:
      if (status.capturingFor) {
        std::optional<Url> origin = Url::parse(*status.capturingFor);
        std::optional<std::string_view> host = origin ? origin->host() : std::nullopt;
        return "Browsers: sending system audio to " + (host && !host->empty() ? std::string(*host) : "Quillet");
      }
      // A build that names no browser origin refuses every browser: the port serves none.
      if (!browsersAllowed) return "Browsers: none allowed in this build";
      return "Browsers: ready on port " + std::to_string(helperPort);
    case Kind::failed:
      break;
  }
  // A failed server gives its reason here, such as "Address already in use".
  return "Browsers: " + status.server.text;
}

}  // namespace quillet
