// The process entry of Quillet: one GtkApplication, the application controller as its
// delegate, and the main loop that every part of the application posts to.
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet/app_config.h"
#include "quillet/app_controller.h"
#include "quillet/app_main_loop.h"
#include "quillet/audiokit/log.h"
#include "quillet/audio_output.h"
#include "quillet/helper_service.h"
#include "quillet/main_window_controller.h"
#include "quillet/meeting_audio.h"
#include "quillet/model_store.h"
#include "quillet/platform/glib_main_loop.h"
#include "quillet/platform/gtk_application.h"
#include "quillet/platform/gtk_desktop.h"
#include "quillet/platform/webkit_engine.h"
#include "quillet/preferences.h"
#include "quillet/quillet_web_view.h"
#include "quillet/web_content_controller.h"

namespace {

using namespace quillet;

// What lives from the toolkit's start-up to the end of the process, in the order it is made
// (and the reverse order it goes).
struct Shell {
  std::unique_ptr<platform::WebEngine> engine;
  std::unique_ptr<platform::Alerts> alerts;
  std::unique_ptr<platform::NetworkMonitor> network;
  std::unique_ptr<platform::UriOpener> opener;
  std::unique_ptr<platform::Dialogs> dialogs;
  std::unique_ptr<platform::DesktopSettings> desktop;
  std::unique_ptr<platform::ContextMenus> contextMenus;
  std::unique_ptr<MeetingAudio> meetingAudio;
  NoStandaloneHelper standaloneHelper;
  std::unique_ptr<HelperService> helper;
  std::unique_ptr<AppController> app;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const LaunchArguments launch = take_launch_arguments(args);

  platform::GlibMainLoop loop;
  setAppMainLoop(loop);

  std::optional<AppConfig> made;
  try {
    made.emplace(AppConfig::from_build());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Quillet cannot make its folders: %s\n", e.what());
    return 1;
  }
  const AppConfig& config = *made;
  Preferences& prefs = Preferences::shared();

  Shell shell;
  std::unique_ptr<platform::GtkApp> gtk;
  platform::ApplicationEvents events;
  events.startup = [&] {
    platform::WebEngineConfig web;
    web.dataFolder = config.web_data_folder;
    web.cacheFolder = config.web_cache_folder;
    web.applicationVersion = config.version;
    web.handlers = {bridge_handler()};
    shell.engine = platform::createWebEngine(std::move(web));
    shell.alerts = platform::createGtkAlerts();
    shell.network = platform::createGioNetworkMonitor();
    shell.opener = platform::createGioUriOpener();
    shell.dialogs = platform::createGtkDialogs();
    shell.desktop = platform::createGtkDesktopSettings();
    shell.contextMenus = platform::createGtkContextMenus();

    // The capture coordinator (system audio, both engines, kept audio) and the helper
    // server for browsers.
    shell.meetingAudio = MeetingAudio::make(loop, prefs.d(), *shell.alerts, [] { return AudioOutput::shared().kind(); });
    shell.helper = std::make_unique<HelperService>(loop, prefs, shell.standaloneHelper);

    AppServices s{loop, prefs, *shell.alerts};
    s.dispatch_parts.capture = shell.meetingAudio.get();
    s.dispatch_parts.request_services = {shell.meetingAudio.get()};
    s.on_launched = [&] {
      AudioOutput::shared().onChange = [&](AudioOutputKind kind) {
        if (shell.app) shell.app->broadcast("audio.outputChanged", audio_output_payload(kind));
      };
      AudioOutput::shared().start();
      ModelStore::shared().removeUnusedInBackground();
      shell.helper->start();
    };
    s.on_terminate = [&] {
      shell.meetingAudio->stop();
      shell.helper->stop();
    };
    s.log = [](std::string_view line) { audiokit::log(line); };
    s.make_window = [&](const Url& url, bool primary) {
      BridgeHostOptions bridge{config.origin_rules};
      bridge.app_version = config.version;
      WebContentServices services{loop, *shell.network, *shell.opener, *shell.alerts, *shell.dialogs, *shell.desktop, {}};
      WebViewLook look;
      look.stored_page_zoom = prefs.d().doubleValue(pref::pageZoom);
      look.background = {Preferences::backgroundColor.red, Preferences::backgroundColor.green,
                         Preferences::backgroundColor.blue, 1.0};
      auto content = std::make_unique<WebContentController>(*shell.engine, services, bridge, look, url);
      return std::make_unique<MainWindowController>(gtk->createWindow(), std::move(content), primary, *shell.desktop,
                                                    primary ? &prefs.d() : nullptr);
    };
    s.terminate = [&] { gtk->quit(); };
    s.activate = [&] { gtk->present(); };
    s.set_menu = [&](const std::vector<platform::MenuNode>& menu) { gtk->setMenu(menu); };
    s.opener = shell.opener.get();
    s.context_menus = shell.contextMenus.get();
    s.configure_audio_kit = [&] { audiokit::AudioKit::setConfig(app_audio_kit_config(prefs)); };
    shell.app = std::make_unique<AppController>(config, launch, std::move(s));
    shell.app->will_finish_launching();
  };
  events.activate = [&] {
    if (shell.app) shell.app->reopen();
  };
  events.quitRequested = [&] {
    if (shell.app) shell.app->request_quit();
  };
  events.signalled = [&] {
    if (shell.app) shell.app->quit_confirmed();
  };
  events.menuAction = [&](const std::string& action) {
    if (shell.app) shell.app->run_menu_action(action);
  };
  gtk = std::make_unique<platform::GtkApp>(Preferences::bundleIdentifier(), std::move(events));
  const int status = gtk->run(args);

  shell.app.reset();
  AudioOutput::shared().onChange = nullptr;
  shell.helper.reset();
  shell.meetingAudio.reset();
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
