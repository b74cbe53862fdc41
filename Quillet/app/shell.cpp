// The application's composition: the parts of a running Quillet, made at start-up in the
// order they depend on each other and released in the reverse order.
#include "shell.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop_views.h"
#include "quillet/application/app_controller.h"
#include "quillet/application/desktop_services.h"
#include "quillet/application/login_item_rules.h"
#include "quillet/application/show_shortcut.h"
#include "quillet/audiokit/log.h"
#include "quillet/base/app_main_loop.h"
#include "quillet/base/preferences.h"
#include "quillet/capture/audio_output.h"
#include "quillet/capture/helper_service.h"
#include "quillet/capture/meeting_audio.h"
#include "quillet/platform/glib_main_loop.h"
#include "quillet/platform/global_hot_key.h"
#include "quillet/platform/gtk_application.h"
#include "quillet/platform/gtk_desktop.h"
#include "quillet/platform/http_client.h"
#include "quillet/platform/install_layout.h"
#include "quillet/platform/launcher_entry_badge.h"
#include "quillet/platform/login_item.h"
#include "quillet/platform/notifications.h"
#include "quillet/platform/secret_store.h"
#include "quillet/platform/serial_queue.h"
#include "quillet/platform/status_item.h"
#include "quillet/platform/system_uptime.h"
#include "quillet/platform/wake_watch.h"
#include "quillet/platform/webkit_engine.h"
#include "quillet/speech/model_store.h"
#include "quillet/web-services/local_ai.h"
#include "quillet/web-services/provider_sheet.h"
#include "quillet/web-services/session_keeper.h"
#include "quillet/window/help_scheme.h"
#include "quillet/window/main_window_controller.h"
#include "quillet/window/quillet_web_view.h"
#include "quillet/window/web_content_controller.h"
#include "settings_parts.h"
#include "window/window_layers.h"

namespace quillet {
namespace {

void appLog(std::string_view line) { audiokit::log(line); }

}  // namespace

// What lives from the toolkit's start-up to the end of the process, in the order it is made
// (and the reverse order it goes).
struct QuilletShell::Parts {
  std::unique_ptr<platform::WebEngine> engine;
  std::unique_ptr<platform::Alerts> alerts;
  std::unique_ptr<platform::NetworkMonitor> network;
  std::unique_ptr<platform::UriOpener> opener;
  std::unique_ptr<platform::Dialogs> dialogs;
  std::unique_ptr<platform::DesktopSettings> desktop;
  std::unique_ptr<platform::ContextMenus> contextMenus;
  std::unique_ptr<platform::SecretStore> secrets;
  std::unique_ptr<SessionKeeper> session;
  std::unique_ptr<platform::LoginItem> loginItem;
  std::unique_ptr<platform::GlobalHotKey> showHotKey;
  std::unique_ptr<platform::LauncherEntryBadge> badge;
  std::unique_ptr<platform::HttpClient> http;
  std::unique_ptr<LocalAIKey> localAIKey;
  std::unique_ptr<LocalAIClient> localAI;
  std::unique_ptr<platform::SignInWindows> signInWindows;
  std::unique_ptr<ProviderSheet> providers;
  std::unique_ptr<MeetingAudio> meetingAudio;
  NoStandaloneHelper standaloneHelper;
  std::unique_ptr<HelperService> helper;
  std::unique_ptr<SettingsParts> settings;
  // The tray item, the recording pill, meeting detection and notifications, and the
  // primary window's show-and-hide animation.
  std::unique_ptr<platform::Notifications> notifications;
  std::unique_ptr<platform::SerialQueue> microphoneReader;
  std::unique_ptr<RecordingPillView> pillView;
  std::unique_ptr<SummonHost> summonHost;
  std::unique_ptr<DesktopServices> desktopServices;
  std::unique_ptr<platform::WakeWatch> wake;
  std::unique_ptr<AppController> app;
};


QuilletShell::QuilletShell(platform::GlibMainLoop& loop, ShellOptions options)
    : loop_(loop), options_(std::move(options)), parts_(std::make_unique<Parts>()) {}

QuilletShell::~QuilletShell() = default;

AppController* QuilletShell::app() const { return parts_->app.get(); }
MeetingAudio* QuilletShell::meetingAudio() const { return parts_->meetingAudio.get(); }
HelperService* QuilletShell::helper() const { return parts_->helper.get(); }
DesktopServices* QuilletShell::desktop() const { return parts_->desktopServices.get(); }

int QuilletShell::run(const std::vector<std::string>& args) {
  platform::GlibMainLoop& loop = loop_;
  const AppConfig& config = options_.config;
  const LaunchArguments launch = options_.launch;
  const std::vector<std::string>& processArgs = options_.processArgs;
  Preferences& prefs = Preferences::shared();
  Parts& shell = *parts_;
  // The speech model sets before anything makes the shared store.
  ModelStore::useSharedSets(config.speechSets);
  std::unique_ptr<platform::GtkApp> gtk;
  // (Re)registers the show shortcut from the preference; its presses toggle the window.
  auto registerShowHotKey = [&] {
    return shell.showHotKey && registerShowShortcut(
                                   prefs, *shell.showHotKey,
                                   [&](uint32_t eventTime) {
                                     if (shell.app) shell.app->toggleMainWindow(eventTime);
                                   },
                                   appLog);
  };
  platform::ApplicationEvents events;
  events.startup = [&] {
    // Quillet's icon on every window: the files of an installed copy (its prefix's
    // share/icons) or beside the executable (the build tree), else the icon theme's.
    std::vector<std::filesystem::path> iconFolders;
    if (const auto& shared = platform::thisInstallLayout().sharedData; !shared.empty()) {
      iconFolders.push_back(shared.parent_path() / "icons");
    }
    iconFolders.push_back(platform::applicationIconFolder());
    if (!platform::setApplicationIcon(Preferences::bundleIdentifier(), iconFolders)) {
      appLog("No application icon found: the windows show the desktop's generic one");
    }
    platform::WebEngineConfig web;
    web.dataFolder = config.webDataFolder;
    web.cacheFolder = config.webCacheFolder;
    web.applicationVersion = config.version;
    web.handlers = {bridgeHandler()};
    web.trustedOrigins = trustedPageOrigins(config.originRules);
    SettingsParts::configureEngine(web);
    shell.engine = platform::deferWebEngine([web = std::move(web)] { return platform::createWebEngine(web); });
    // The help shipped with the build: its videos on the "quillet-help" scheme (only when
    // there is help), its topics in the answer to "help.bundle".
    const HelpSchemeHandler* help = options_.help ? options_.help : &HelpSchemeHandler::shared();
    help->registerScheme(*shell.engine, config.originRules.app_origin);
    shell.alerts = platform::createGtkAlerts();
    shell.network = platform::createGioNetworkMonitor();
    shell.opener = platform::createGioUriOpener();
    shell.dialogs = platform::createGtkDialogs();
    shell.desktop = platform::createGtkDesktopSettings();
    shell.contextMenus = platform::createGtkContextMenus();
    // The kept sign-in session: no keyring only means the user signs in again.
    shell.secrets = platform::makeSecretServiceStore();
    if (auto* cookies = shell.engine->cookieStore()) {
      shell.session = std::make_unique<SessionKeeper>(loop, *cookies, *shell.secrets, config.serverUrl,
                                                      appLog);
    }

    // The page's web services: the self-hosted AI relay and the provider sign-in sheet.
    const WebOrigin& appOrigin = config.originRules.app_origin;
    shell.http = platform::makeCurlHttpClient();
    shell.localAIKey = std::make_unique<LocalAIKey>(*shell.secrets, appOrigin.description(),
                                                    appLog);
    shell.localAI = std::make_unique<LocalAIClient>(*shell.http, *shell.localAIKey);
    shell.signInWindows = platform::createSignInWindows(*shell.engine);
    shell.providers = std::make_unique<ProviderSheet>(*shell.signInWindows, appOrigin,
                                                      appLog);

    // The capture coordinator (system audio, both engines, kept audio) and the helper
    // server for browsers.
    shell.meetingAudio = MeetingAudio::make(loop, prefs.d(), *shell.alerts, [] { return AudioOutput::shared().kind(); });
    shell.helper = std::make_unique<HelperService>(loop, prefs, shell.standaloneHelper);

    // The badge of the launcher entry: the page's "badge" count, or "●" while capturing.
    shell.badge = std::make_unique<platform::LauncherEntryBadge>();
    shell.notifications = platform::makeDbusNotifications("Quillet");
    shell.microphoneReader = std::make_unique<platform::SerialQueue>("com.quillet.microphone-users");
    shell.pillView = gtk::makeRecordingPillWindow();
    shell.summonHost = gtk::makeSummonHost(loop.clock());
    auto makeTrayItem = [] {
      return platform::makeIndicatorStatusItem("quillet", platform::applicationIconFolder());
    };
    auto summonView = [](MainWindowController& c) { return gtk::makeSummonWindow(c.window().nativeHandle()); };
    DesktopParts desktopParts{loop,           prefs,          makeTrayItem,
                              *shell.badge,   *shell.notifications,
                              *shell.pillView, *shell.summonHost, summonView,
                              *shell.microphoneReader};
    desktopParts.helper = shell.helper.get();
    desktopParts.standaloneHelper = &shell.standaloneHelper;
    desktopParts.log = appLog;
    shell.desktopServices = std::make_unique<DesktopServices>(std::move(desktopParts));

    AppServices s{loop, prefs, *shell.alerts};
    s.dispatchParts.capture = shell.meetingAudio.get();
    shell.desktopServices->addDispatchParts(s.dispatchParts);
    s.summoner = &shell.desktopServices->summoner();
    s.dispatchParts.requestServices = {shell.localAI.get(), shell.providers.get(), shell.meetingAudio.get()};
    s.dispatchParts.helpPresent = [help] { return help->present(); };
    s.dispatchParts.helpBundle = [help] { return help->helpBundle(); };
    s.onLaunched = [&] {
      AudioOutput::shared().onChange = [&](AudioOutputKind kind) {
        if (shell.app) shell.app->broadcast("audio.outputChanged", audio_output_payload(kind));
      };
      AudioOutput::shared().start();
      ModelStore::shared().removeUnusedInBackground();
      // The tray item follows the helper's status; then the item, the pill and meeting
      // detection start.
      shell.desktopServices->launched();
      shell.helper->start();
      shell.showHotKey = std::make_unique<platform::GlobalHotKey>(loop, platform::keybinderHotKeys());
      registerShowHotKey();
      shell.settings->startUpdater();
      addLoginItemOnce(prefs, *shell.loginItem, platform::thisInstallLayout().installed, appLog);
      // The pages hear "activated" when the machine wakes (no system bus: never).
      shell.wake = platform::watchLogindWake([&] {
        if (shell.app) shell.app->didWake();
      });
      if (options_.onLaunched) options_.onLaunched();
    };
    s.onTerminate = [&] {
      shell.meetingAudio->stop();
      shell.helper->stop();
      shell.desktopServices->terminate();
    };
    s.log = appLog;
    shell.loginItem = platform::AutostartLoginItem::forThisProcess();
    s.launchedAtLogin = [&] { return launchedAtLogin(processArgs, platform::systemUptime(), *shell.loginItem); };
    // The primary window's frame shows first; the web engine is made with its first view.
    s.makeFrame = [&] {
      auto frame = gtk->createWindow();
      MainWindowController::readyWindow(*frame, &prefs.d());
      return frame;
    };
    s.makeWindow = [&, help](const Url& url, bool primary, std::unique_ptr<platform::Window> frame) {
      BridgeHostOptions bridge{config.originRules};
      bridge.appVersion = config.version;
      // "hello" offers the help and the speech models shipped with the build.
      bridge.helpPresent = [help] { return help->present(); };
      bridge.hasBundledModels = [] { return ModelStore::shared().hasBundledModels(); };
      WebContentServices services{loop, *shell.network, *shell.opener, *shell.alerts, *shell.dialogs, *shell.desktop, {}};
      WebViewLook look;
      look.storedPageZoom = prefs.d().doubleValue(pref::pageZoom);
      look.background = {Preferences::backgroundColor.red, Preferences::backgroundColor.green,
                         Preferences::backgroundColor.blue, 1.0};
      auto content = std::make_unique<WebContentController>(*shell.engine, services, bridge, look, url);
      shell.settings->attachPrinting(content->webView().view());
      if (!frame) frame = gtk->createWindow();
      auto window = std::make_unique<MainWindowController>(std::move(frame), std::move(content), primary,
                                                           *shell.desktop, primary ? &prefs.d() : nullptr);
      // The offline view and the model download bar over the page.
      gtk::addContentLayers(window->window(), window->content(), shell.desktop->animationsEnabled());
      return window;
    };
    s.desktop = shell.desktop.get();
    s.stopCaptureOf = [&](const BridgeHost& page) { shell.meetingAudio->pageGone(page); };
    // The helper offer needs an installed standalone helper, which Linux never has; desktop
    // notification servers ask no permission, so nothing offers to turn them on.
    s.offers.helperInstalled = [&] { return shell.helper->standaloneHelperURL().has_value(); };
    s.offers.offerHelperRemoval = [&](void*) { shell.helper->offerRemoval(); };
    s.showAbout = [](const platform::AboutInfo& info, void* parent) { platform::showGtkAbout(info, parent); };
    if (shell.session) {
      s.restoreSession = [&](std::function<void()> done) { shell.session->restore(std::move(done)); };
    }
    s.terminate = [&] { gtk->quit(); };
    s.activate = [&] { gtk->present(); };
    s.setMenu = [&](const std::vector<platform::MenuNode>& menu) { gtk->setMenu(menu); };
    s.pagesChanged = [&] { shell.desktopServices->status().refreshStatusItem(); };
    s.opener = shell.opener.get();
    s.contextMenus = shell.contextMenus.get();
    s.configureAudioKit = [] { audiokit::AudioKit::setConfig(appAudioKitConfig()); };
    // The settings window, printing and the update report.
    SettingsPartsServices settings{prefs, *shell.alerts, config.originRules};
    settings.loginItem = shell.loginItem.get();
    settings.clearBadge = [&] {
      if (shell.desktopServices) shell.desktopServices->status().clearPageBadge();
    };
    settings.meetingAudio = shell.meetingAudio.get();
    settings.helper = shell.helper.get();
    settings.registerHotKey = [&] {
      const bool active = registerShowHotKey();
      if (shell.desktopServices) shell.desktopServices->status().refreshStatusItem();
      return active;
    };
    settings.unregisterHotKey = [&] {
      if (shell.showHotKey) shell.showHotKey->unregister();
    };
    settings.updateStatusItem = [&] { shell.desktopServices->status().updateStatusItem(); };
    settings.updateMeetingDetection = [&] { shell.desktopServices->status().updateMeetingDetection(); };
    settings.notificationsDenied = [&](std::function<void(bool)> answer) {
      shell.desktopServices->notifier().authorizationStatus(
          [answer](Notifier::Authorization a) { answer(a == Notifier::Authorization::denied); });
    };
    settings.updated = [&](const std::string& version) { shell.desktopServices->notifier().updated(version); };
    settings.log = appLog;
    shell.settings = std::make_unique<SettingsParts>(std::move(settings));

    s.showSettings = [&] { shell.settings->showSettings(); };
    s.printWindow = [&](MainWindowController& w) { shell.settings->printView(w.content().webView().view()); };
    s.settingsVisible = [&] { return shell.settings->settingsVisible(); };
    s.settingsActive = [&] { return shell.settings->settingsActive(); };
    s.closeSettings = [&] { shell.settings->closeSettings(); };
    shell.app = std::make_unique<AppController>(config, launch, std::move(s));
    shell.desktopServices->attach(shell.app.get());
    shell.meetingAudio->onPermissionDenied = [&] {
      if (shell.app) shell.app->showSystemAudioDenied();
    };
    shell.app->willFinishLaunching();
  };
  events.activate = [&] {
    if (shell.app) shell.app->reopen();
  };
  events.quitRequested = [&] {
    if (shell.app) shell.app->requestQuit();
  };
  events.signalled = [&] {
    if (shell.app) shell.app->quitConfirmed();
  };
  events.menuAction = [&](const std::string& action) {
    if (shell.app) shell.app->runMenuAction(action);
  };
  events.becameActive = [&] {
    if (shell.app) shell.app->didBecomeActive();
  };
  gtk = std::make_unique<platform::GtkApp>(Preferences::bundleIdentifier(), std::move(events));
  const int status = gtk->run(args);

  if (shell.desktopServices) shell.desktopServices->attach(nullptr);
  shell.app.reset();
  // The settings window goes before the services it calls: closing it while the shortcut
  // recorder records registers the shortcut again and refreshes the tray item.
  shell.settings.reset();
  shell.desktopServices.reset();
  shell.summonHost.reset();
  shell.pillView.reset();
  shell.microphoneReader.reset();
  shell.notifications.reset();
  shell.wake.reset();
  shell.showHotKey.reset();
  AudioOutput::shared().onChange = nullptr;
  shell.helper.reset();
  shell.meetingAudio.reset();
  shell.providers.reset();
  shell.signInWindows.reset();
  shell.localAI.reset();
  shell.localAIKey.reset();
  shell.http.reset();
  shell.badge.reset();
  shell.loginItem.reset();
  shell.session.reset();
  shell.secrets.reset();
  shell.contextMenus.reset();
  shell.desktop.reset();
  shell.dialogs.reset();
  shell.opener.reset();
  shell.network.reset();
  shell.alerts.reset();
  shell.engine.reset();
  gtk.reset();
  return status;
}

}  // namespace quillet
