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

#include "quillet/app_config.h"
#include "quillet/main_window_controller.h"
#include "quillet/menu_builder.h"
#include "quillet/menu_commands.h"
#include "quillet/page_dispatch.h"
#include "quillet/page_state.h"
#include "quillet/platform/alerts.h"
#include "quillet/platform/app_menu.h"
#include "quillet/platform/context_menu.h"
#include "quillet/platform/desktop.h"
#include "quillet/platform/main_loop.h"
#include "quillet/preferences.h"

namespace quillet {

// What a quit request answers.
enum class TerminateReply {
  now,    // end at once
  later,  // the answer comes through reply_to_termination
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
  // The settings window; none: "Settings…" stays disabled.
  std::function<void()> show_settings;
  // Prints a window's web view when its page offers no "note.print"; none: only the page prints.
  std::function<void(MainWindowController&)> print_window;
};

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

  // Shows the primary window and brings it forward.
  void show_main_window();
  // The show shortcut: hides the primary window when it is shown, else presents it with the
  // key press's time. Nothing before the first window exists.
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

  MainWindowController* primary_window() const { return primary_.get(); }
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
