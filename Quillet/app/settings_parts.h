// What the settings window, page printing and the updater add to the running application,
// for the shell to make after the engine and the services they use, and to release after
// the application controller (the windows' views hold the print handler).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "quillet/base/log_function.h"
#include "quillet/base/preferences.h"
#include "quillet/platform/alerts.h"
#include "quillet/platform/login_item.h"
#include "quillet/platform/page_printer.h"
#include "quillet/platform/web_engine.h"
#include "quillet/web_origin.h"

namespace quillet {

class HelperService;
class MeetingAudio;
class PrintHandler;
class Updater;
namespace gtk {
class SettingsWindow;
}

struct SettingsPartsServices {
  Preferences& prefs;
  platform::Alerts& alerts;
  OriginRules rules;  // the application's origin: the only one that prints
  platform::LoginItem* loginItem = nullptr;
  // The "dockBadge" setting was turned off: the page's count leaves the badge.
  std::function<void()> clearBadge;
  MeetingAudio* meetingAudio = nullptr;
  HelperService* helper = nullptr;
  // Registers the stored show shortcut again (whether it is active), and gives it up.
  std::function<bool()> registerHotKey;
  std::function<void()> unregisterHotKey;
  // Parts of the tray and meeting detection; empty ones do nothing.
  std::function<void()> updateStatusItem;
  std::function<void()> updateMeetingDetection;
  std::function<void(std::function<void(bool denied)>)> notificationsDenied;
  // Told the version after an update was noticed (the update notification).
  std::function<void(const std::string& version)> updated;
  LogLineFunction log;
};

class SettingsParts {
 public:
  // The print handler and its user script in every view of the engine.
  static void configureEngine(platform::WebEngineConfig& config);

  explicit SettingsParts(SettingsPartsServices services);
  ~SettingsParts();
  SettingsParts(const SettingsParts&) = delete;
  SettingsParts& operator=(const SettingsParts&) = delete;

  // Takes the print requests of a web view of the engine.
  void attachPrinting(platform::WebView& view);
  // The Print menu command when the page offers none: the whole view.
  void printView(platform::WebView& view);
  // The menu's "Settings…": the one settings window, made on first use.
  void showSettings();
  bool settingsVisible() const;
  // The settings window has the focus; closing it hides it (the window menu's Close).
  bool settingsActive() const;
  void closeSettings();
  // After launch: the build-change report and the (absent) update framework.
  void startUpdater();

 private:
  SettingsPartsServices s_;
  std::unique_ptr<platform::PagePrinter> printer_;
  std::unique_ptr<PrintHandler> printHandler_;
  std::unique_ptr<Updater> updater_;
  std::unique_ptr<gtk::SettingsWindow> window_;
};

}  // namespace quillet
