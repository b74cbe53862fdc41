// The process entry of Quillet: the log made the application's before anything can write a
// line, the command line read first (an option it answers or refuses ends the process before
// anything touches the user's folders), then the display, the one copy per profile, the
// configuration from the build's settings, the main loop that every part posts to, and the
// composed application run until it quits.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet/application/app_config.h"
#include "quillet/application/command_line.h"
#include "quillet/application/start_problems.h"
#include "quillet/audiokit/audio_kit.h"
#include "quillet/audiokit/log.h"
#include "quillet/base/app_main_loop.h"
#include "quillet/base/preferences.h"
#include "quillet/platform/glib_main_loop.h"
#include "quillet/platform/gtk_application.h"
#include "quillet/platform/instance_lock.h"
#include "quillet/platform/webkit_engine.h"
#include "shell.h"

namespace {

// Says why the start ends, on standard error and in an alert, and ends it with status 1 once
// the alert is answered.
int refuseStart(quillet::platform::GlibMainLoop& loop, const quillet::StartProblem& problem) {
  std::fputs(problem.line.c_str(), stderr);
  auto alerts = quillet::platform::createGtkAlerts();
  alerts->show(problem.alert, nullptr, [&loop](size_t) { loop.quit(); });
  loop.run();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillet;
  audiokit::AudioKit::setConfig(appAudioKitConfig());
  const std::vector<std::string> processArgs(argv, argv + argc);
  const CommandLine commandLine = parseCommandLine(processArgs, Preferences::version(), Preferences::build());
  if (!commandLine.run) {
    std::fputs(commandLine.output.c_str(), commandLine.outputIsError ? stderr : stdout);
    return commandLine.exitStatus;
  }
  if (!platform::openGtkDisplay()) {
    std::fputs(noDisplayText(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY")).c_str(), stderr);
    return 1;
  }

  // One copy per profile, found before anything reads or writes the profile. Where the
  // session bus serves, the running copy comes forward, as GtkApplication does for a second
  // start; without one this start can only say so.
  platform::InstanceLock::Outcome lockOutcome;
  platform::Status lockStatus;
  const std::unique_ptr<platform::InstanceLock> lock =
      platform::InstanceLock::take(platform::instanceLockFile(), &lockOutcome, &lockStatus);
  if (lockOutcome == platform::InstanceLock::Outcome::heldElsewhere) {
    if (platform::activateRunningCopy(Preferences::bundleIdentifier())) return 0;
    std::fputs(alreadyRunningText().c_str(), stderr);
    return 1;
  }

  platform::GlibMainLoop loop;
  setAppMainLoop(loop);

  std::optional<ShellOptions> options;
  try {
    options.emplace(AppConfig::fromBuild());
  } catch (const std::filesystem::filesystem_error& e) {
    return refuseStart(loop, folderProblem(e.path1(), e.code().message()));
  } catch (const std::exception& e) {
    return refuseStart(loop, folderProblem({}, e.what()));
  }
  if (!lock) audiokit::log("A second copy of Quillet would not be noticed: " + lockStatus.message());
  options->processArgs = processArgs;
  options->launch = commandLine.launch;
  QuilletShell shell(loop, std::move(*options));
  return shell.run(commandLine.toolkitArgs);
}
