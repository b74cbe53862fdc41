// The process entry of Quillet: the command line read first (an option it answers or refuses
// ends the process before anything touches the user's folders), then the display, the
// configuration from the build's settings, the main loop that every part posts to, and the
// composed application run until it quits.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "quillet/application/app_config.h"
#include "quillet/application/command_line.h"
#include "quillet/base/app_main_loop.h"
#include "quillet/base/preferences.h"
#include "quillet/platform/glib_main_loop.h"
#include "quillet/platform/gtk_application.h"
#include "shell.h"

int main(int argc, char** argv) {
  using namespace quillet;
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

  platform::GlibMainLoop loop;
  setAppMainLoop(loop);

  std::optional<ShellOptions> options;
  try {
    options.emplace(AppConfig::fromBuild());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Quillet cannot make its folders: %s\n", e.what());
    return 1;
  }
  options->processArgs = processArgs;
  options->launch = commandLine.launch;
  QuilletShell shell(loop, std::move(*options));
  return shell.run(commandLine.toolkitArgs);
}
