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
#include "quillet/window/main_window_controller.h"
#include "quillet/window/page_dispatch.h"
#include "quillet/window/page_state.h"

namespace quillet {

// What a quit request answers.
enum class TerminateReply {
  now,    // end at once
  later,  // the answer comes through reply_to_termination
};

// Whether the desktop shows this application's notifications.
enum class NotificationPermission { not_determined, denied, authorized };

// The offers made once the primary page first shows: removing the standalone audio helper
// and turning on notifications. A part left empty makes no offer.
struct OfferParts {
  // The standalone audio helper is installed; its offer shows itself on `window`.
  std::function<bool()> helper_installed;
  std::function<void(void* window)> offer_helper_removal;
  // Asks the notification permission; the answer comes later on the main loop.
  std::function<void(std::function<void(NotificationPermission)>)> notification_permission;
  std::function<void()> open_notification_settings;  // after a refusal
  std::function<void()> request_notifications;       // while undecided
};

struct AppServices {
  platform::MainLoop& main;
  Preferences& prefs;
  platform::Alerts& alerts;
  std::function<void(std::string_view)> log;
  // A web window on `url`; the primary one is hidden instead of closed.
  std::function<std::unique_ptr<MainWindowController>(const Url& url, bool primary)> make_window;
  // Ends the event loop: the process ends after it.
  std::function<void()> terminate;
  // Brings the application forward (before a modal alert without a parent window).
  std::function<void()> activate;
  // The wall clock for the last page's date; the system clock when empty.
  std::function<platform::Date()> now;
  // The audio kit's configuration, given before launch finishes; none in tests.
  std::function<void()> configure_audio_kit;
  // Whether this launch was started at login; asked once, before launch finishes. None: no.
  std::function<bool()> launched_at_login;
  // Puts the kept sign-in session back before the first window loads its page; the first
  // window opens when `done` runs (which it must, also when the restore fails). None: the
  // first window opens at once.
  std::function<void(std::function<void()> done)> restore_session;
  // Told when launch has finished, after the first steps (the members that exist wire
  // themselves here).
  std::function<void()> on_launched;
  // Told when the application terminates: stop capture and the helper server.
  std::function<void()> on_terminate;
  // Installs the menu bar (again, whole, after every change).
  std::function<void(const std::vector<platform::MenuNode>&)> set_menu;
  // Opens addresses in the default browser or mail program; none: nothing opens.
  platform::UriOpener* opener = nullptr;
  // Pops up the page's context menus; none: such requests answer {"id": null}.
  platform::ContextMenus* context_menus = nullptr;
  // The dispatch's other parts (pill, notifier, capture, services); its windows are ours.
  PageDispatchParts dispatch_parts;
  // Shows and hides the primary window with the animation; none: at once.
  WindowSummoner* summoner = nullptr;
  // The desktop's appearance settings, told to the pages as "appearance"; none: defaults.
  platform::DesktopSettings* desktop = nullptr;
  // Shows the about window, transient for `parent` (a toolkit window, may be null).
  std::function<void(const platform::AboutInfo&, void* parent)> show_about;
  // A page went away (its bridge disconnected, or its extra window closed): the capture
  // stops when that page owns it. None: nothing to stop.
  std::function<void(const BridgeHost& page)> stop_capture_of;
  OfferParts offers;
  // The settings window is visible; none: there is none.
  std::function<bool()> settings_visible;
  // The settings window has the focus; none: it never has. The window menu's Close closes
  // it then (close_settings).
  std::function<bool()> settings_active;
  std::function<void()> close_settings;
  // The settings window; none: "Settings…" stays disabled.
  std::function<void()> show_settings;
  // Prints a window's web view when its page offers no "note.print"; none: only the page prints.
  std::function<void(MainWindowController&)> print_window;
};

// What the about window says: name, version with build, and what the application is.
platform::AboutInfo about_info(const AppConfig& config);

// The "appearance" event's payload: {"reduceMotion", "increaseContrast"}.
Object appearance_payload(const platform::DesktopSettings* desktop);

// The date that `at` falls on and the one `now` falls on are the same local calendar day.
bool same_local_day(platform::Date at, platform::Date now);

// The first window's address: the last page when it was stored today and belongs to the
// server's origin (scheme, host, port), else the server's root.
Url initial_url(const std::optional<LastPage>& last, const Url& server, platform::Date now);

class AppController final : public MainWindowControllerDelegate {
 public:
  static constexpr std::chrono::milliseconds kWillQuitTimeout{3000};

  AppController(AppConfig config, LaunchArguments args, AppServices services);
  ~AppController() override;
  AppController(const AppController&) = delete;
  AppController& operator=(const AppController&) = delete;

  // The toolkit's "startup": before launch finishes.
  void will_finish_launching();
  // The first "activate": launch has finished. Logs the start line and opens the first window.
  void did_finish_launching();
  // A later "activate" (the application started again, or asked to show itself): shows the
  // primary window when no window is visible.
  void reopen();

  Url initial_url() const;
  void show_first_window();

  // A quit request (the menu, Control+Q): asks the page, ends the event loop when done.
  void request_quit();
  // The decision behind a quit request; `later` waits for reply_to_termination.
  TerminateReply should_terminate();
  // A quit that needs no confirmation (SIGINT, SIGTERM): the page is still told.
  void quit_confirmed();
  // The answer to a quit answered "later": true ends the application.
  void reply_to_termination(bool terminate);
  bool terminating() const { return terminating_; }

  // Shows the primary window and brings it forward, without animation.
  void show_main_window();
  // Brings a hidden primary window back with the animation; a visible one only comes
  // forward. `event_time`: the user action's time, 0 when there is none.
  void summon_main_window(uint32_t event_time = 0);
  // The primary window is in front and in use: visible, focused and not minimised.
  bool is_shown() const;
  // The show shortcut and the tray's "Show Quillet": sends the primary window away when it
  // is shown (and not full screen), else summons it with the key press's time. Nothing
  // before the first window exists or while an animation runs.
  void toggle_main_window(uint32_t event_time);
  // The page-reported capture state, kept by the dispatch of the bridges' messages.
  const RecordingState& recording() const { return dispatch_->recording(); }
  PageDispatch& dispatch() { return *dispatch_; }

  // A menu item's action (as the toolkit names it).
  void run_menu_action(const std::string& action);
  // Recomputes every item's enabled state and installs the menu bar.
  void update_menus();
  const MenuBuilder& menus() const { return menus_; }
  // The window menu commands act on: the last key web window, else the primary one.
  MainWindowController* active_window() const;
  void new_window();
  // Sends an event to the page of every web window (connected pages only).
  void broadcast(const std::string& type, const Object& payload);
  // The page's "contextMenu" request: one menu at a time; a new request answers the open
  // one's with {"id": null}.
  void show_context_menu(const BridgeMessage& request, BridgeHost& host, BridgeReply reply);
  void zoom_to(double zoom);

  // What the application tells its pages, and shows, on its own (app_broadcasts.cpp).
  // The application became active (one of its windows took the focus): "activated".
  void did_become_active();
  // The machine woke from sleep: "activated".
  void did_wake();
  // The desktop's animation or contrast setting changed: "appearance" to every page.
  void appearance_changed();
  // The "appearance" event to one page (after its "hello").
  void send_appearance(BridgeHost& host);
  // The background model download's progress for every window's bar; none hides the bars.
  void show_model_download_progress(std::optional<double> fraction);
  // The system refused to let the application record system audio.
  void show_system_audio_denied();
  // "Enter Full Screen" / "Exit Full Screen" on the active window.
  void toggle_full_screen();
  // Works the activation policy out again from what is visible (activation_policy.cpp); it
  // has no effect on Linux. Showing a web window makes it regular by itself.
  void update_activation_policy();
  ActivationPolicy activation_policy() const;

  // The offers (app_offers.cpp). The primary page showed: the first time, the offers that
  // apply become pending and run 1.5 s later.
  void handle_first_reveal();
  // Runs the pending offers after `delay` (also after the window was summoned).
  void schedule_offers(platform::Duration delay);
  static constexpr platform::Duration kOffersAfterReveal = std::chrono::milliseconds(1500);
  static constexpr platform::Duration kOffersBetween = std::chrono::milliseconds(1000);
  static constexpr platform::Duration kOffersAfterSummon = std::chrono::milliseconds(800);

  MainWindowController* primary_window() const { return primary_.get(); }
  // The window whose page reported the running capture, while it is open; else none.
  MainWindowController* recording_window() const;
  const std::vector<std::unique_ptr<MainWindowController>>& extra_windows() const { return extra_; }
  MainWindowController* last_key_window() const { return last_key_; }

  // MainWindowControllerDelegate.
  bool window_controller_should_close(MainWindowController& controller) override;
  void window_controller_did_become_key(MainWindowController& controller) override;
  void window_controller_did_disconnect(MainWindowController& controller) override;

 private:
  class Windows;
  friend class Windows;
  void will_quit();
  void will_terminate();
  // One of the application's windows has the focus.
  bool application_active() const;
  void log(std::string_view line) const;
  platform::Date now() const;

  AppConfig config_;
  LaunchArguments args_;
  AppServices s_;
  std::unique_ptr<MainWindowController> primary_;
  std::vector<std::unique_ptr<MainWindowController>> extra_;
  MainWindowController* last_key_ = nullptr;
  bool action_available(const std::string& action) const;
  void show_about();
  void open_help();
  void attach(MainWindowController& controller);
  void run_pending_offer();
  void offer_notifications(void* window);
  ActivationPolicy activation_policy_ = ActivationPolicy::regular;
  bool revealed_once_ = false;
  bool helper_offer_pending_ = false;
  bool notification_offer_pending_ = false;
  platform::TimerHandle offer_timer_;

  std::optional<BridgeReply> open_context_menu_;
  uint64_t context_menu_seq_ = 0;  // which menu is open
  std::unique_ptr<Windows> windows_;
  MenuBuilder menus_;
  MenuNodes nodes_;
  int menus_set_ = 0;
  std::unique_ptr<PageDispatch> dispatch_;
  bool launched_ = false;
  bool launched_at_login_ = false;
  bool terminating_ = false;
  bool confirming_ = false;     // the capture alert is up
  bool quit_pending_ = false;   // a quit answered "later" waits for its reply
  bool terminated_ = false;
  std::shared_ptr<AppController*> self_;
};

}  // namespace quillet
