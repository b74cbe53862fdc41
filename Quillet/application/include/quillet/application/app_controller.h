// The application's hub: builds the first window on the right address, keeps the primary
// and extra windows, and carries a quit from its request through the page's "willQuit" to
// the end of the event loop. The toolkit's application object (GtkApplication) calls it;
// everything here runs on the main loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet/application/activation_policy.h"
#include "quillet/application/app_actions.h"
#include "quillet/application/app_config.h"
#include "quillet/application/menu_builder.h"
#include "quillet/application/menu_commands.h"
#include "quillet/application/window_summoner.h"
#include "quillet/base/preferences.h"
#include "quillet/platform/about.h"
#include "quillet/platform/alerts.h"
#include "quillet/platform/app_menu.h"
#include "quillet/platform/context_menu.h"
#include "quillet/platform/desktop.h"
#include "quillet/platform/main_loop.h"
#include "quillet/platform/window.h"
#include "quillet/window/main_window_controller.h"
#include "quillet/window/page_dispatch.h"
#include "quillet/window/page_state.h"

namespace quillet {

// What a quit request answers.
enum class TerminateReply {
  now,    // end at once
  later,  // the answer comes through replyToTermination
};

// Whether the desktop shows this application's notifications.
enum class NotificationPermission { not_determined, denied, authorized };

// The offers made once the primary page first shows: removing the standalone audio helper
// and turning on notifications. A part left empty makes no offer.
struct OfferParts {
  // The standalone audio helper is installed; its offer shows itself on `window`.
  std::function<bool()> helperInstalled;
  std::function<void(void* window)> offerHelperRemoval;
  // Asks the notification permission; the answer comes later on the main loop.
  std::function<void(std::function<void(NotificationPermission)>)> notificationPermission;
  std::function<void()> openNotificationSettings;  // after a refusal
  std::function<void()> requestNotifications;       // while undecided
};

struct AppServices {
  platform::MainLoop& main;
  Preferences& prefs;
  platform::Alerts& alerts;
  std::function<void(std::string_view)> log;
  // A web window on `url`; the primary one is hidden instead of closed. `frame`: the toolkit
  // window that makeFrame made for it (shown already), or none for a new one.
  std::function<std::unique_ptr<MainWindowController>(const Url& url, bool primary,
                                                      std::unique_ptr<platform::Window> frame)>
      makeWindow;
  // The primary window's toolkit window, titled, sized and placed, to show before its content
  // (the web engine and view) is made; none: the window is made whole at once.
  std::function<std::unique_ptr<platform::Window>()> makeFrame;
  // Ends the event loop: the process ends after it.
  std::function<void()> terminate;
  // Brings the application forward (before a modal alert without a parent window).
  std::function<void()> activate;
  // The wall clock for the last page's date; the system clock when empty.
  std::function<platform::Date()> now;
  // The audio kit's configuration, given before launch finishes; none in tests.
  std::function<void()> configureAudioKit;
  // Whether this launch was started at login; asked once, before launch finishes. None: no.
  std::function<bool()> launchedAtLogin;
  // Puts the kept sign-in session back before the first window loads its page; the page
  // loads once `done` runs (which it must, also when the restore fails). None: nothing waits.
  std::function<void(std::function<void()> done)> restoreSession;
  // The launch steps the first window does not need, run after its first frame (the members
  // that exist wire and start themselves here); the first page loads after them.
  std::function<void()> onLaunched;
  // Told when the application terminates: stop capture and the helper server.
  std::function<void()> onTerminate;
  // Installs the menu bar (again, whole, after every change).
  std::function<void(const std::vector<platform::MenuNode>&)> setMenu;
  // Told after a window's page connected or went away (and after the other window changes
  // the menus follow): the tray follows whether a page can take its commands.
  std::function<void()> pagesChanged;
  // Opens addresses in the default browser or mail program; none: nothing opens.
  platform::UriOpener* opener = nullptr;
  // Pops up the page's context menus; none: such requests answer {"id": null}.
  platform::ContextMenus* contextMenus = nullptr;
  // The dispatch's other parts (pill, notifier, capture, services); its windows are ours.
  PageDispatchParts dispatchParts;
  // Shows and hides the primary window with the animation; none: at once.
  WindowSummoner* summoner = nullptr;
  // The desktop's appearance settings, told to the pages as "appearance"; none: defaults.
  platform::DesktopSettings* desktop = nullptr;
  // Shows the about window, transient for `parent` (a toolkit window, may be null).
  std::function<void(const platform::AboutInfo&, void* parent)> showAbout;
  // A page went away (its bridge disconnected, or its extra window closed): the capture
  // stops when that page owns it. None: nothing to stop.
  std::function<void(const BridgeHost& page)> stopCaptureOf;
  OfferParts offers;
  // The settings window is visible; none: there is none.
  std::function<bool()> settingsVisible;
  // The settings window has the focus; none: it never has. The window menu's Close closes
  // it then (closeSettings).
  std::function<bool()> settingsActive;
  std::function<void()> closeSettings;
  // The settings window; none: "Settings…" stays disabled.
  std::function<void()> showSettings;
  // Prints a window's web view when its page offers no "note.print"; none: only the page prints.
  std::function<void(MainWindowController&)> printWindow;
};

// The alert for an address that did not open: the address, the reason and what to do.
platform::Alert cannotOpenAlert(const std::string& uri, std::string reason);

// What the about window says: name, version with build, and what the application is.
platform::AboutInfo aboutInfo(const AppConfig& config);

// The "appearance" event's payload: {"reduceMotion", "increaseContrast"}.
Object appearancePayload(const platform::DesktopSettings* desktop);

// The date that `at` falls on and the one `now` falls on are the same local calendar day.
bool sameLocalDay(platform::Date at, platform::Date now);

// The first window's address: the last page when it was stored today and belongs to the
// server's origin (scheme, host, port), else the server's root.
Url initialUrl(const std::optional<LastPage>& last, const Url& server, platform::Date now);

class AppController final : public MainWindowControllerDelegate, public AppActions {
 public:
  static constexpr std::chrono::milliseconds kWillQuitTimeout{3000};

  AppController(AppConfig config, LaunchArguments args, AppServices services);
  ~AppController() override;
  AppController(const AppController&) = delete;
  AppController& operator=(const AppController&) = delete;

  // The toolkit's "startup": before launch finishes.
  void willFinishLaunching();
  // The first "activate": launch has finished. Logs the start line, builds the menus, asks
  // for the kept session and shows the first window; the launch steps that the window does
  // not need run after its first frame, and its page loads once both these steps have run
  // and the session is back.
  void didFinishLaunching();
  // A later "activate" (the application started again, or asked to show itself): shows the
  // primary window when no window is visible.
  void reopen();

  Url initialUrl() const;
  // Shows the primary window (or makes it hidden, for a start in the background): only its
  // frame when makeFrame gives one, whose content didFinishLaunching makes after the first
  // frame; its page is not loaded yet.
  void showFirstWindow();

  // A quit request (the menu, Control+Q): asks the page, ends the event loop when done.
  void requestQuit() override;
  // The decision behind a quit request; `later` waits for replyToTermination.
  TerminateReply shouldTerminate();
  // A quit that needs no confirmation (SIGINT, SIGTERM): the page is still told.
  void quitConfirmed();
  // The answer to a quit answered "later": true ends the application.
  void replyToTermination(bool terminate);
  bool terminating() const { return terminating_; }

  // Shows the primary window and brings it forward, without animation.
  void showMainWindow() override;
  // Brings a hidden primary window back with the animation; a visible one only comes
  // forward. `event_time`: the user action's time, 0 when there is none.
  void summonMainWindow(uint32_t event_time = 0) override;
  // The primary window is in front and in use: visible, focused and not minimised.
  bool isShown() const override;
  // The show shortcut and the tray's "Show Quillet": sends the primary window away when it
  // is shown (and not full screen), else summons it with the key press's time. Nothing
  // before the first window exists or while an animation runs.
  void toggleMainWindow(uint32_t event_time) override;
  // The page-reported capture state, kept by the dispatch of the bridges' messages.
  const RecordingState& recording() const override { return dispatch_->recording(); }
  PageDispatch& dispatch() { return *dispatch_; }

  // A menu item's action (as the toolkit names it).
  void runMenuAction(const std::string& action);
  // Recomputes every item's enabled state and installs the menu bar.
  void updateMenus();
  const MenuBuilder& menus() const { return menus_; }
  // The window menu commands act on: the last key web window, else the primary one.
  MainWindowController* activeWindow() const;
  void newWindow();
  // Sends an event to the page of every web window (connected pages only).
  void broadcast(const std::string& type, const Object& payload);
  // The page's "contextMenu" request: one menu at a time; a new request answers the open
  // one's with {"id": null}.
  void showContextMenu(const BridgeMessage& request, BridgeHost& host, BridgeReply reply);
  void zoomTo(double zoom);

  // What the application tells its pages, and shows, on its own (app_broadcasts.cpp).
  // The application became active (one of its windows took the focus): "activated".
  void didBecomeActive();
  // The machine woke from sleep: "activated".
  void didWake();
  // The desktop's animation or contrast setting changed: "appearance" to every page.
  void appearanceChanged();
  // The "appearance" event to one page (after its "hello").
  void sendAppearance(BridgeHost& host);
  // The background model download's progress for every window's bar; none hides the bars.
  void showModelDownloadProgress(std::optional<double> fraction);
  // The system refused to let the application record system audio.
  void showSystemAudioDenied();
  // An address that a menu command opens did not open (`reason`): the user is told in an alert.
  void showCannotOpen(const std::string& uri, const std::string& reason);
  // "Enter Full Screen" / "Exit Full Screen" on the active window.
  void toggleFullScreen();
  // Works the activation policy out again from what is visible (activation_policy.cpp); it
  // has no effect on Linux. Showing a web window makes it regular by itself.
  void updateActivationPolicy() override;
  ActivationPolicy activationPolicy() const;

  // The offers (app_offers.cpp). The primary page showed: the first time, the offers that
  // apply become pending and run 1.5 s later.
  void handleFirstReveal();
  // Runs the pending offers after `delay` (also after the window was summoned).
  void scheduleOffers(platform::Duration delay);
  static constexpr platform::Duration kOffersAfterReveal = std::chrono::milliseconds(1500);
  static constexpr platform::Duration kOffersBetween = std::chrono::milliseconds(1000);
  static constexpr platform::Duration kOffersAfterSummon = std::chrono::milliseconds(800);

  MainWindowController* primaryWindow() const override { return primary_.get(); }
  // The window whose page reported the running capture, while it is open; else none.
  MainWindowController* recordingWindow() const override;
  const std::vector<std::unique_ptr<MainWindowController>>& extraWindows() const { return extra_; }
  MainWindowController* lastKeyWindow() const { return lastKey_; }

  // MainWindowControllerDelegate.
  bool windowControllerShouldClose(MainWindowController& controller) override;
  void windowControllerDidBecomeKey(MainWindowController& controller) override;
  void windowControllerDidDisconnect(MainWindowController& controller) override;

 private:
  class Windows;
  friend class Windows;
  void willQuit();
  void willTerminate();
  // Loads the primary window's page once the session is back and the launch steps ran.
  void startFirstPage();
  // Makes the primary window on initialUrl(), in `frame` when there is one.
  void makePrimary(std::unique_ptr<platform::Window> frame);
  // One of the application's windows has the focus.
  bool applicationActive() const;
  void log(std::string_view line) const;
  platform::Date now() const;

  AppConfig config_;
  LaunchArguments args_;
  AppServices s_;
  std::unique_ptr<MainWindowController> primary_;
  std::unique_ptr<platform::Window> firstFrame_;  // shown, waiting for its first frame and content
  std::vector<std::unique_ptr<MainWindowController>> extra_;
  MainWindowController* lastKey_ = nullptr;
  bool actionAvailable(const std::string& action) const;
  void showAbout();
  void openHelp();
  // Opens `uri` in its default application; a failure shows showCannotOpen's alert.
  void openAddress(const std::string& uri);
  void attach(MainWindowController& controller);
  void runPendingOffer();
  void offerNotifications(void* window);
  ActivationPolicy activationPolicy_ = ActivationPolicy::regular;
  bool revealedOnce_ = false;
  bool helperOfferPending_ = false;
  bool notificationOfferPending_ = false;
  platform::TimerHandle offerTimer_;

  std::optional<BridgeReply> openContextMenu_;
  uint64_t contextMenuSeq_ = 0;  // which menu is open
  std::unique_ptr<Windows> windows_;
  MenuBuilder menus_;
  MenuNodes nodes_;
  int menusSet_ = 0;
  std::unique_ptr<PageDispatch> dispatch_;
  bool launched_ = false;
  bool restoring_ = false;         // the kept session is being put back
  bool launchStepsDone_ = false;   // onLaunched has run
  bool pageStarted_ = false;       // the primary window's page is loading
  bool launchedAtLogin_ = false;
  bool terminating_ = false;
  bool confirming_ = false;     // the capture alert is up
  bool quitPending_ = false;   // a quit answered "later" waits for its reply
  bool terminated_ = false;
  std::shared_ptr<AppController*> self_;
};

}  // namespace quillet
