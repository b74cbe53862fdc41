/*
 * Holds the application's page printing, its updater and its settings window, and connects them to
 * the services passed in at construction. Printing is ready from the start, the updater exists
 * once startUpdater has run, and the window is built by the first showSettings and then reused.
 * The window gets its data through callbacks that ask the shared speech, model and audio objects
 * when called, so it shows their current state. The services are used by pointer or reference and
 * must outlive this object.
 */
#include "settings_parts.h"

#include "quillet/application/status_controller.h"
#include "quillet/application/updater.h"
#include "quillet/capture/audio_output.h"
#include "quillet/capture/helper_service.h"
#include "quillet/capture/meeting_audio.h"
#include "quillet/platform/format_size.h"
#include "quillet/platform/webkit_printer.h"
#include "quillet/settings/general_settings.h"
#include "quillet/settings/meeting_settings.h"
#include "quillet/speech/model_auto_download.h"
#include "quillet/speech/model_store.h"
#include "quillet/speech/speech_library.h"
#include "quillet/speech_catalogue.h"
#include "quillet/window/page_printing.h"
#include "settings/settings_window.h"

namespace quillet {

void SettingsParts::configureEngine(platform::WebEngineConfig& config) {
  config.handlers.push_back(printHandler());
  config.userScripts.push_back(printUserScript());
}

// The handler is built from `*printer_`, so `printer_` has to be initialized before it, as does
// `s_`, which supplies its rules.
SettingsParts::SettingsParts(SettingsPartsServices services)
    : s_(std::move(services)),
      printer_(platform::createWebKitPrinter()),
      printHandler_(std::make_unique<PrintHandler>(*printer_, s_.rules, Preferences::pageURL({}).text())) {}

// Releases users before what they use: the window and its callbacks go first, and the print
// handler goes before the printer it was given by reference.
SettingsParts::~SettingsParts() {
  window_.reset();
  updater_.reset();
  printHandler_.reset();
  printer_.reset();
}

void SettingsParts::attachPrinting(platform::WebView& view) { printHandler_->attach(view); }

void SettingsParts::printView(platform::WebView& view) {
  if (printer_->canPrint(view)) printer_->printView(view, [] {});
}

// The callback is set before start(), so an update reported during the start is not missed. It
// holds its own copy of `updated`, which may be empty.
void SettingsParts::startUpdater() {
  UpdaterConfig config = Updater::configFromBuild();
  config.defaults = &s_.prefs.d();
  config.log = s_.log;
  updater_ = std::make_unique<Updater>(std::move(config));
  updater_->onUpdated = [updated = s_.updated](const std::string& version) {
    if (updated) updated(version);
  };
  updater_->start();
}

bool SettingsParts::settingsVisible() const { return window_ && gtk_widget_get_visible(window_->window()); }

// The visibility check comes first because it also covers a window not built yet, where `window_`
// is null.
bool SettingsParts::settingsActive() const {
  return settingsVisible() && gtk_window_is_active(GTK_WINDOW(window_->window()));
}

void SettingsParts::closeSettings() {
  if (window_) window_->close();
}

void SettingsParts::showSettings() {
  // The services are read from `s_` only on the first call; a later change to them does not reach
  // an existing window.
  if (!window_) {
    GeneralSettingsServices general;
    general.loginItem = s_.loginItem;
    general.registerHotKey = s_.registerHotKey;
    general.unregisterHotKey = s_.unregisterHotKey;
    general.updateStatusItem = s_.updateStatusItem;
    general.clearBadge = s_.clearBadge;
    general.notificationsDenied = s_.notificationsDenied;
    general.alerts.alerts = &s_.alerts;

    MeetingSettingsServices meetings;
    meetings.updateMeetingDetection = s_.updateMeetingDetection;
    Preferences& prefs = s_.prefs;
    // Without a helper both callbacks stay empty, and the window has to cope with that.
    if (HelperService* helper = s_.helper) {
      meetings.browserHelperStatus = [helper, &prefs] {
        // A preference that was never set counts as on.
        return StatusController::browserHelperStatus(prefs.d().boolValue(pref::serveBrowsers).value_or(true),
                                                      false, helper->status(), prefs.helperPort(),
                                                      StatusController::buildAllowsBrowsers());
      };
      meetings.restartHelper = [helper] {
        helper->stop();
        helper->start();
      };
    }
    meetings.speechOptions = [] { return ModelStore::shared().speechOptions(); };
    meetings.accurateFolderBytes = [] { return ModelStore::directoryBytes(ModelStore::shared().config().accurateRoot); };
    meetings.isDownloading = [](const std::string& id) { return SpeechLibrary::shared().isDownloading(id); };
    meetings.downloadProgress = [](const std::string& id) { return SpeechLibrary::shared().progress(id); };
    meetings.canDownload = [](const std::string& id) { return ModelStore::shared().canDownload(id); };
    meetings.soundServerReachable = [] { return AudioOutput::shared().soundServerReachable(); };
    if (MeetingAudio* audio = s_.meetingAudio) {
      // Transcription can go on after the capture has ended, so either one counts as a meeting in
      // progress.
      meetings.meetingInProgress = [audio] { return audio->capturingSystemAudio() || audio->isTranscribing(); };
      meetings.stopEngines = [audio](std::function<void()> done) { audio->stopEngines(std::move(done)); };
    }
    meetings.removeModel = [log = s_.log](const std::string& id) {
      // A failed removal is logged here and does not throw into the settings window.
      try {
        SpeechLibrary::shared().remove(id);
      } catch (...) {
        if (log) log("Could not remove the speech model " + id);
      }
    };
    meetings.ensureAutoDownload = [] { (void)ModelAutoDownload::shared(); };
    meetings.formatSize = platform::formatFileSize;
    meetings.alerts.alerts = &s_.alerts;
    window_ = std::make_unique<gtk::SettingsWindow>(s_.prefs, std::move(general), std::move(meetings));
  }
  window_->show();
}

}  // namespace quillet
