// What the application does with each page event and request that reaches it from a bridge
// host: window events, capture reports, notifications, the badge, links, alerts and
// confirmations, then requests offered in order to the request services.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/platform/alerts.h"
#include "quillet/route.h"
#include "quillet/url.h"
#include "quillet/window/bridge_host.h"
#include "quillet/window/page_state.h"

namespace quillet {

// One window that shows a page, as the dispatch needs it.
class PageWindow {
 public:
  virtual ~PageWindow() = default;
  virtual void reveal() = 0;
  virtual void applyState(const PageState& state) = 0;
  virtual void applyCommands(const std::vector<PageCommand>& commands) = 0;
  virtual void dragWindow() = 0;
  virtual void titlebarDoubleClicked() = 0;
  virtual void setSubtitle(std::string_view subtitle) = 0;
  // The toolkit window to attach an alert to: present only while the window is visible and
  // shows no other alert; none otherwise (the alert then runs in front of the application).
  virtual void* alertParent() = 0;
};

// The application's windows.
class PageWindows {
 public:
  virtual ~PageWindows() = default;
  // The open window whose web view carries `host`; none when no open window carries it.
  virtual PageWindow* windowFor(const BridgeHost& host) = 0;
  virtual std::vector<PageWindow*> all() = 0;
  virtual PageWindow* active() = 0;
  virtual bool hasPrimary() = 0;
  // The main menu: update its items; show the active window's page commands.
  virtual void updateMenuItems() = 0;
  virtual void applyMenuCommands(const std::vector<PageCommand>& commands) = 0;
};

// The recording pill, as the capture reports reach it.
class CaptureReportPill {
 public:
  virtual ~CaptureReportPill() = default;
  virtual void update(const RecordingState& state) = 0;
};

// The tray item and the launcher badge: they follow the capture reports and the page's count.
class StatusIndicators {
 public:
  virtual ~StatusIndicators() = default;
  // A "recording" report was stored (capturing or not, as recording() now says).
  virtual void captureStateChanged() = 0;
  // The page's "badge" event, with its count when that is a whole number.
  virtual void pageBadgeCount(std::optional<int64_t> count) = 0;
};

class CallEndMonitoring {
 public:
  virtual ~CallEndMonitoring() = default;
  virtual void start() = 0;          // does nothing while already running
  virtual void stopAndReset() = 0;  // stops the timer and resets its watch
};

struct PageNotification {
  std::string kind = "info";
  std::string title = "Quillet";
  std::string body;
  std::optional<Route> route;
  friend bool operator==(const PageNotification&, const PageNotification&) = default;
};

class PageNotifier {
 public:
  virtual ~PageNotifier() = default;
  virtual void notify(const PageNotification& notification) = 0;
};

// The capture coordinator's side of the bridge.
class CaptureEvents {
 public:
  virtual ~CaptureEvents() = default;
  virtual void handleEvent(const BridgeMessage& event, BridgeHost& host) = 0;
};

// A service that serves page requests: answers whether it took `request`; when it did, it
// answers `reply` once, at once or later; when not, it leaves `reply` alone.
class PageRequestService {
 public:
  virtual ~PageRequestService() = default;
  virtual bool handleRequest(const BridgeMessage& request, BridgeHost& host, PageWindow* window,
                              const BridgeReply& reply) = 0;
};

struct PageDispatchParts {
  PageWindows* windows = nullptr;
  CaptureReportPill* pill = nullptr;
  CallEndMonitoring* callEnds = nullptr;
  PageNotifier* notifier = nullptr;
  CaptureEvents* capture = nullptr;
  platform::Alerts* alerts = nullptr;
  StatusIndicators* status = nullptr;
  // In order: self-hosted AI, provider sign-in, capture coordinator.
  std::vector<PageRequestService*> requestServices;
  std::function<void(BridgeHost&)> sendAppearance;
  std::function<void(const BridgeMessage&, BridgeHost&, BridgeReply)> showContextMenu;
  std::function<void(const Url&)> openExternal;  // the default browser
  // Help: present, and the "help.bundle" payload.
  std::function<bool()> helpPresent;
  std::function<Object()> helpBundle;
};

class PageDispatch : public BridgeHostDelegate {
 public:
  explicit PageDispatch(PageDispatchParts parts) : parts_(std::move(parts)) {}

  void bridgeHostDidReceive(BridgeHost& host, const BridgeMessage& event) override;
  void bridgeHostHandle(BridgeHost& host, const BridgeMessage& request, BridgeReply reply) override;

  // A window's page is gone (the window closes, its page navigates away or its process
  // ends): when it reported the running capture, that report ends with its capture.
  void pageGone(PageWindow& window);

  // What the page last reported and the window it came from.
  const RecordingState& recording() const { return recording_; }
  bool capturing() const { return recording_.isRunning(); }
  PageWindow* recordingWindow() const { return recordingWindow_; }

  // The alerts of "alert" and "confirm" (plain records, for the tests and the menus).
  static platform::Alert alertFor(const BridgeMessage& event);
  static platform::Alert confirmationFor(const BridgeMessage& request);

 private:
  void recordingReport(const BridgeMessage& event, PageWindow* window);
  void applyRecording(const RecordingState& state, PageWindow* window);
  void confirm(const BridgeMessage& request, PageWindow* window, BridgeReply reply);

  PageDispatchParts parts_;
  RecordingState recording_;
  PageWindow* recordingWindow_ = nullptr;
};

}  // namespace quillet
