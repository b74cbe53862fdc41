// The application in the panel: the tray item with its icon, title and menu, the dock badge,
// the capture toggle from outside the page, and how the meeting services reach the page.
// The application controller owns one and hands it, as callbacks, what it needs of the
// windows. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillet/application/status_menu.h"
#include "quillet/audiokit/helper_status.h"
#include "quillet/audiokit/meeting_apps.h"
#include "quillet/base/preferences.h"
#include "quillet/payload.h"
#include "quillet/platform/dock_badge.h"
#include "quillet/platform/status_item.h"
#include "quillet/route.h"

namespace quillet {

// The tray's icons, with the stock icons that stand in when the icon folder lacks them.
inline constexpr const char* kStatusIconName = "StatusIcon-symbolic";
inline constexpr const char* kStatusIconCapturingName = "StatusIconCapturing-symbolic";
inline constexpr const char* kStatusIconFallback = "text-x-generic-symbolic";
inline constexpr const char* kStatusIconCapturingFallback = "audio-input-microphone-symbolic";
inline constexpr const char* kCaptureBadge = "\u25cf";  // "●"

class StatusController {
 public:
  // The web windows a message can go to.
  enum class PageWindow { primary, recording };

  struct Actions {
    // Whether a capture runs: the phase of the page's last "recording" report is not idle.
    std::function<bool()> isCapturing;
    // Whether the primary window's page is connected and can take a command now; none: it
    // never can.
    std::function<bool()> pageReady;
    std::function<void()> toggleMainWindow;  // "Show Quillet" and a middle click
    std::function<void()> quit;              // "Quit Quillet": the application's quit, confirmation included
    std::function<void()> bringWindowForward;
    std::function<void()> showMainWindow;
    std::function<void()> updateActivationPolicy;  // after the tray item went away
    // Sends the page command to the primary window's page; false when there is no primary
    // window. A page that is not connected gets nothing.
    std::function<bool(const std::string& command)> sendCommand;
    // Sends the event to that window's page; false when the window does not exist (a page
    // that is not connected gets nothing, and that still answers true).
    std::function<bool(PageWindow window, const std::string& type, const Object& payload)> sendEvent;
    // Navigates the primary window's page; false when there is no primary window.
    std::function<bool(const Route& route)> navigate;
    std::function<void()> startMeetingDetector;  // does nothing while it runs
    std::function<void()> stopMeetingDetector;   // stops its timer and resets its logic
    std::function<audiokit::HelperStatus()> helperStatus;
    std::function<bool()> standaloneHelperRunning;
    // Whether any browser origin may use the helper server; none: as the build names them.
    std::function<bool()> browsersAllowed;
  };

  using StatusItemFactory = std::function<std::unique_ptr<platform::StatusItem>()>;

  // `makeItem` builds a new tray item each time the item is switched on.
  StatusController(const Preferences& prefs, StatusItemFactory makeItem, platform::DockBadge& badge, Actions actions);
  ~StatusController();

  // Adds the tray item while "showStatusItem" is on and removes it when off (then the
  // activation policy is updated). At launch and after the setting changes.
  void updateStatusItem();
  // Icon, title and menu for idle or capturing, with the capture toggle enabled while a
  // page can take it; nothing without a tray item. After the page's capture reports, its
  // connection changes, helper status changes and shortcut registration.
  void refreshStatusItem();
  bool hasStatusItem() const { return item_ != nullptr; }
  // Whether the tray item shows a capture now; false without a tray item.
  bool showsCapturing() const { return item_ && shownCapturing_.value_or(false); }

  // The page's "recording" report was stored: the tray item and the badge follow it.
  void captureStateChanged();
  // The page's "badge" event with its count (none when missing): `dockBadgeText` becomes
  // the count in decimal when the "dockBadge" setting is on and the count is at least 1;
  // the badge shows it unless a capture runs, whose "●" stays until the capture ends.
  void setPageBadgeCount(std::optional<int64_t> count);
  // The "dockBadge" setting was turned off: the page's count goes, also from the badge that
  // comes back when a running capture ends.
  void clearPageBadge();
  const std::optional<std::string>& dockBadgeText() const { return dockBadgeText_; }
  // "●" while capturing, else `dockBadgeText`.
  std::optional<std::string> dockBadgeLabel() const;

  // The tray menu's items, also callable from elsewhere.
  void dockToday();
  void toggleCapture();

  // The recording pill's buttons ("meeting.open" shows the window first).
  void runPillCommand(const std::string& command);
  // Starts or stops meeting detection after the "meetingDetection" setting.
  void updateMeetingDetection();
  // "callEnded" to the window that captures, else to the primary window.
  void sendCallEnded(const audiokit::MeetingApp& app);
  // A meeting notification was clicked: "meetingDetected" to the primary window's page.
  void captureDetectedMeeting(const audiokit::MeetingApp& app);
  // A notification with a place in the web application was clicked.
  void openRoute(const std::optional<Route>& route);

  // The settings' one-line status of the helper server for browsers. `browsersAllowed`: some
  // browser origin may use the server (a build that names none is told apart from one that
  // is ready for browsers).
  std::string browserHelperStatus() const;
  static std::string browserHelperStatus(bool serveBrowsers, bool standaloneHelperRunning,
                                         const audiokit::HelperStatus& status, int helperPort,
                                         bool browsersAllowed);
  // Whether this build names any browser origin the helper server allows.
  static bool buildAllowsBrowsers();

 private:
  bool capturing() const { return actions_.isCapturing && actions_.isCapturing(); }
  bool pageReady() const { return actions_.pageReady && actions_.pageReady(); }
  void runMenuAction(StatusMenuAction action);

  const Preferences& prefs_;
  StatusItemFactory makeItem_;
  platform::DockBadge& badge_;
  Actions actions_;
  std::unique_ptr<platform::StatusItem> item_;
  std::optional<bool> shownCapturing_;  // what the tray item shows; none before the first refresh
  std::optional<bool> shownPageReady_;
  std::optional<std::string> dockBadgeText_;
};

}  // namespace quillet
