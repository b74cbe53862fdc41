// The application outside its windows: the tray item and the launcher badge, the recording
// pill, the meeting detector and call-end monitor with their notifications, and the
// show-and-hide animation of the primary window. The composition makes one before the
// application controller (whose page dispatch reports to it), attaches the controller once it
// exists, and runs launched() as one of the launch steps. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "quillet/animation/summon_animator.h"
#include "quillet/application/app_actions.h"
#include "quillet/application/status_controller.h"
#include "quillet/application/window_summoner.h"
#include "quillet/base/log_function.h"
#include "quillet/base/preferences.h"
#include "quillet/capture/call_end_monitor.h"
#include "quillet/capture/helper_service.h"
#include "quillet/capture/meeting_detector.h"
#include "quillet/capture/notifier.h"
#include "quillet/capture/recording_pill.h"
#include "quillet/platform/dock_badge.h"
#include "quillet/platform/executor.h"
#include "quillet/platform/main_loop.h"
#include "quillet/platform/notifications.h"
#include "quillet/window/page_dispatch.h"

namespace quillet {

class MainWindowController;

struct DesktopParts {
  platform::MainLoop& main;
  Preferences& prefs;
  // A new tray item each time the item is switched on.
  StatusController::StatusItemFactory makeStatusItem;
  platform::DockBadge& badge;
  platform::Notifications& notifications;
  RecordingPillView& pillView;
  SummonHost& summonHost;
  // The animator's view of a web window (its frame, opacity and picture); showing and hiding
  // go through the window itself.
  std::function<std::shared_ptr<SummonWindow>(MainWindowController&)> summonWindow;
  // The serial queue that asks the sound server who uses the microphone, and how (empty:
  // the sound server).
  platform::Executor& microphoneReader;
  MicrophonePoll::Read readMicrophoneUsers = {};
  HelperService* helper = nullptr;
  const StandaloneHelper* standaloneHelper = nullptr;
  LogLineFunction log;  // empty: audiokit::log
};

class DesktopServices {
 public:
  // Meeting detection waits 5 s before it announces an application and 30 s before it
  // announces the same one again; a call counts as ended 15 s after its application let go
  // of the microphone, and only calls of at least 10 s count.
  static constexpr double kDetectDebounce = 5, kDetectCooldown = 30;
  static constexpr double kCallEndGrace = 15, kMinimumCall = 10;

  explicit DesktopServices(DesktopParts parts);
  ~DesktopServices();
  DesktopServices(const DesktopServices&) = delete;
  DesktopServices& operator=(const DesktopServices&) = delete;

  // The page dispatch's pill, call-end monitoring, notifier and tray (set into `parts`).
  void addDispatchParts(PageDispatchParts& parts);
  // The primary window's show-and-hide animation, for the application controller.
  WindowSummoner& summoner();

  // The controller the tray, the pill and the notifications act on; none before it exists
  // and after it is gone (they then do nothing).
  void attach(AppActions* app);
  // The launch steps: the helper's status refreshes the tray, the tray item appears, the
  // animation gets its (missing) home, the pill, detector, call-end monitor and
  // notifications are wired, and meeting detection starts as the setting says.
  void launched();
  // Stops meeting detection and the call-end monitor when the application ends.
  void terminate();

  StatusController& status() { return *status_; }
  RecordingPill& pill() { return pill_; }
  Notifier& notifier() { return notifier_; }
  MeetingDetector& detector() { return detector_; }
  CallEndMonitor& callEnds() { return callEnds_; }
  SummonAnimator& summon() { return summon_; }

 private:
  class Adapters;
  class Summoner;
  StatusController::Actions statusActions();
  MainWindowController* primary() const;

  DesktopParts parts_;
  AppActions* app_ = nullptr;
  Notifier notifier_;
  RecordingPill pill_;
  MeetingDetector detector_;
  CallEndMonitor callEnds_;
  SummonAnimator summon_;
  std::unique_ptr<StatusController> status_;
  std::unique_ptr<Summoner> summoner_;
  std::unique_ptr<Adapters> adapters_;
};

}  // namespace quillet
