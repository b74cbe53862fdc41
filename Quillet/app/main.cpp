// The process entry of Quillet: the application's own options taken from the arguments,
// the configuration from the build's settings, the main loop that every part posts to, and
// the composed application run until it quits.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "quillet/application/app_config.h"
#include "quillet/base/app_main_loop.h"
#include "quillet/platform/glib_main_loop.h"
#include "shell.h"

int main(int argc, char** argv) {
  using namespace quillet;
  std::vector<std::string> args(argv, argv + argc);
  const std::vector<std::string> processArgs = args;  // before the application's own options go
  const LaunchArguments launch = takeLaunchArguments(args);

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
  options->launch = launch;
  QuilletShell shell(loop, std::move(*options));
  return shell.run(args);
}
