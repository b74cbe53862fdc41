// The running application put together: every real part the process needs, made at the
// toolkit's start-up in dependency order and released in the reverse order. `main` builds
// one from the build's settings; the end-to-end test builds one the same way with its own
// configuration (a loopback origin), so both run exactly the same composition.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quillet/application/app_config.h"
#include "quillet/platform/glib_main_loop.h"

namespace quillet {

class AppController;
class DesktopServices;
class HelperService;
class HelpSchemeHandler;
class MeetingAudio;

struct ShellOptions {
  explicit ShellOptions(AppConfig c) : config(std::move(c)) {}

  AppConfig config;
  // The arguments the process was started with (whether it was started at login).
  std::vector<std::string> processArgs;
  LaunchArguments launch;
  // Told once launch has finished, after the application's own steps. Empty in `main`.
  std::function<void()> onLaunched;
  // The help the application serves; none: the help of the build's help folder.
  const HelpSchemeHandler* help = nullptr;
};

class QuilletShell {
 public:
  QuilletShell(platform::GlibMainLoop& loop, ShellOptions options);
  ~QuilletShell();
  QuilletShell(const QuilletShell&) = delete;
  QuilletShell& operator=(const QuilletShell&) = delete;

  // Runs the application until it quits; `toolkit_args` are the arguments with the
  // application's own options taken out. Returns the exit status.
  int run(const std::vector<std::string>& toolkit_args);

  // The parts, from start-up until run() returns; null before and after.
  AppController* app() const;
  MeetingAudio* meetingAudio() const;
  HelperService* helper() const;
  // The tray item (status()), the recording pill (pill()), meeting detection and
  // notifications, and the show-and-hide animation.
  DesktopServices* desktop() const;

 private:
  struct Parts;
  platform::GlibMainLoop& loop_;
  ShellOptions options_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace quillet
